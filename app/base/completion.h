#pragma once

// A one-shot result that callbacks (Qt signals, timers) complete and one coroutine awaits: the glue
// between callback-style events and co_await. The first complete() wins; later ones are ignored.

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

namespace tavrin {

template <typename T> class Completion {
    struct State {
        std::optional<T> value;
        std::coroutine_handle<> waiter;
    };

public:
    Completion() : _state(std::make_shared<State>()) {}

    bool done() const { return _state->value.has_value(); }

    // Stores value and resumes the waiting coroutine, if any, on this call's stack.
    void complete(T value) const {
        if (_state->value)
            return;
        _state->value.emplace(std::move(value));
        if (auto waiter = std::exchange(_state->waiter, {}))
            waiter.resume();
    }

    // Await through a named local (GCC 12 may destroy a co_await temporary twice):
    //   auto wait = completion.wait(); T value = co_await wait;
    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->value.has_value(); }
        void await_suspend(std::coroutine_handle<> handle) noexcept { state->waiter = handle; }
        T await_resume() { return std::move(*state->value); }
    };
    Awaiter wait() const { return Awaiter{_state}; }

private:
    std::shared_ptr<State> _state;
};

} // namespace tavrin
