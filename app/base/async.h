#pragma once

// The two asynchronous helpers every service uses: a time limit that lets the slower operation run on
// and drops its result, and a start-without-waiting wrapper that logs a failure that escapes.

#include "base/clock.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace tavrin {

// Called with the label and the failure text of a detached operation that ended in an exception.
// The diagnostic log installs itself here; the default writes a warning to the console.
using DetachedFailureHandler = void (*)(const QString& label, const QString& failure);
void setDetachedFailureHandler(DetachedFailureHandler handler);
void reportDetachedFailure(const QString& label, std::exception_ptr error);
QString describeException(std::exception_ptr error);

namespace detail {

template <typename T> struct TimeoutState {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Value> value;
    std::exception_ptr error;
    bool finished = false;
    bool timedOut = false;
    std::coroutine_handle<> waiter;
    Scheduler::TimerId timer = 0;
    bool timerArmed = false;
    std::unique_ptr<WatchedLimit> watched; // in place of the timer when the limit is watched
};

template <typename T>
QCoro::Task<void> runInto(QCoro::Task<T> task, std::shared_ptr<TimeoutState<T>> state, Scheduler* scheduler) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->value = true;
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->finished = true;
    if (state->timedOut)
        co_return; // the caller has moved on; the result is dropped
    if (state->timerArmed)
        scheduler->cancel(state->timer);
    if (state->watched)
        state->watched->cancel();
    if (auto waiter = std::exchange(state->waiter, {}))
        waiter.resume();
}

template <typename T> struct TimeoutAwaiter {
    std::shared_ptr<TimeoutState<T>> state;
    Scheduler* scheduler;
    Millis limit;
    const Clock* clock = nullptr; // set: a WatchedLimit

    bool await_ready() const noexcept { return state->finished; }
    void await_suspend(std::coroutine_handle<> handle) {
        state->waiter = handle;
        if (clock) {
            // The state owns the limit, so its callback holds the state weakly; the running task keeps
            // the state alive for as long as the limit can fire.
            state->watched = std::make_unique<WatchedLimit>(*scheduler, *clock, limit,
                                                            [w = std::weak_ptr<TimeoutState<T>>(state)] {
                                                                if (const auto s = w.lock())
                                                                    expire(*s);
                                                            });
            return;
        }
        state->timerArmed = true;
        state->timer = scheduler->singleShot(limit, [s = state] {
            s->timerArmed = false;
            expire(*s);
        });
    }
    void await_resume() const noexcept {}

    static void expire(TimeoutState<T>& s) {
        if (s.finished)
            return;
        s.timedOut = true;
        if (auto waiter = std::exchange(s.waiter, {}))
            waiter.resume();
    }
};

template <typename T>
auto awaitWithin(Scheduler& scheduler, const Clock* clock, QCoro::Task<T> task, Millis limit)
    -> QCoro::Task<std::optional<typename TimeoutState<T>::Value>> {
    auto state = std::make_shared<TimeoutState<T>>();
    auto runner = runInto<T>(std::move(task), state, &scheduler);
    (void)runner; // detached: the frame lives until the task is done
    // A named awaiter: GCC 12 may destroy a co_await temporary twice.
    TimeoutAwaiter<T> awaiter{state, &scheduler, limit, clock};
    co_await awaiter;
    if (state->timedOut)
        co_return std::nullopt;
    if (state->error)
        std::rethrow_exception(state->error);
    co_return std::move(state->value);
}

} // namespace detail

// Awaits task for at most limit. Returns its value, or absent when the limit passed first; the task
// then runs on and whatever it yields or raises is dropped. A failure inside the limit is rethrown.
// For a void task the value is true.
template <typename T>
auto withTimeout(Scheduler& scheduler, QCoro::Task<T> task, Millis limit)
    -> QCoro::Task<std::optional<typename detail::TimeoutState<T>::Value>> {
    return detail::awaitWithin(scheduler, nullptr, std::move(task), limit);
}

// The same with the limit a WatchedLimit: time the thread was held past it does not count against the
// task (for a limit on a peer's answer, not on the user's waiting).
template <typename T>
auto withWatchedTimeout(Scheduler& scheduler, const Clock& clock, QCoro::Task<T> task, Millis limit)
    -> QCoro::Task<std::optional<typename detail::TimeoutState<T>::Value>> {
    return detail::awaitWithin(scheduler, &clock, std::move(task), limit);
}

// Starts task without waiting for it; a failure that escapes it is reported with label.
template <typename T> void startDetached(QCoro::Task<T> task, QString label) {
    auto runner = [](QCoro::Task<T> inner, QString name) -> QCoro::Task<void> {
        try {
            co_await std::move(inner);
        } catch (...) {
            reportDetachedFailure(name, std::current_exception());
        }
    }(std::move(task), std::move(label));
    (void)runner; // detached: the frame lives until the task is done
}

} // namespace tavrin
