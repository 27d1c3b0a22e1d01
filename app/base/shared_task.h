#pragma once

// One run of a task whose result several callers await: the first caller starts it, later callers
// that arrive before it ends wait for the same result (or failure) instead of starting their own.

#include <QCoro/QCoroTask>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace tavrin {

template <typename T> class SharedTask {
public:
    explicit SharedTask(QCoro::Task<T> task) : _state(std::make_shared<State>()) {
        auto runner = [](QCoro::Task<T> inner, std::shared_ptr<State> state) -> QCoro::Task<void> {
            try {
                state->value.emplace(co_await std::move(inner));
            } catch (...) {
                state->error = std::current_exception();
            }
            state->done = true;
            for (auto waiter : std::exchange(state->waiters, {}))
                waiter.resume();
        }(std::move(task), _state);
        (void)runner; // detached: the frame lives until the task is done
    }

    bool isDone() const { return _state->done; }

    // The task's value, or its failure rethrown; copies share one run.
    QCoro::Task<T> result() const {
        auto state = _state;
        Awaiter awaiter{state.get()};
        co_await awaiter;
        if (state->error)
            std::rethrow_exception(state->error);
        T value = *state->value; // a copy: co_return may move from what it is given
        co_return value;
    }

private:
    struct State {
        bool done = false;
        std::optional<T> value;
        std::exception_ptr error;
        std::vector<std::coroutine_handle<>> waiters;
    };
    struct Awaiter {
        State* state;
        bool await_ready() const noexcept { return state->done; }
        void await_suspend(std::coroutine_handle<> handle) { state->waiters.push_back(handle); }
        void await_resume() const noexcept {}
    };

    std::shared_ptr<State> _state;
};

} // namespace tavrin
