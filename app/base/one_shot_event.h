#pragma once

// An event that happens once and that any number of coroutines can await, before or after it happened
// (the end of a background operation that a start, a stop and the exit all wait for). Copies share
// the event. Waiters are resumed on the stack of set(), in the order they began to wait.

#include <QCoro/QCoroTask>

#include <coroutine>
#include <memory>
#include <utility>
#include <vector>

namespace tavrin {

class OneShotEvent {
    struct State {
        bool set = false;
        std::vector<std::coroutine_handle<>> waiters;
    };

public:
    OneShotEvent() : _state(std::make_shared<State>()) {}

    bool isSet() const { return _state->set; }
    void set() const {
        if (_state->set)
            return;
        _state->set = true;
        auto waiters = std::exchange(_state->waiters, {});
        for (auto handle : waiters)
            handle.resume();
    }
    bool sameAs(const OneShotEvent& other) const { return _state == other._state; }

    // Await through a named local (GCC 12 may destroy a co_await temporary twice), or use wait().
    struct Awaiter {
        std::shared_ptr<State> state;
        bool await_ready() const noexcept { return state->set; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };
    Awaiter awaiter() const { return Awaiter{_state}; }

    // A task that completes once the event has happened.
    QCoro::Task<void> wait() const {
        Awaiter a{_state};
        co_await a;
    }

private:
    std::shared_ptr<State> _state;
};

} // namespace tavrin
