#pragma once

// Time seen by every service that waits, times out or compares times. Production uses the system's
// clocks and Qt timers; logic tests inject a virtual clock so long budgets run in microseconds.

#include <QCoro/QCoroTask>
#include <QDateTime>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>

namespace tavrin {

using Millis = std::chrono::milliseconds;

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic time since an arbitrary origin.
    virtual Millis monotonic() const = 0;
    // Wall time, local.
    virtual QDateTime now() const = 0;
};

class Scheduler {
public:
    using TimerId = std::uint64_t;
    virtual ~Scheduler() = default;

    // Runs fn once after delay; returns an id for cancel.
    virtual TimerId singleShot(Millis delay, std::function<void()> fn) = 0;
    // Runs fn every interval until cancelled.
    virtual TimerId periodic(Millis interval, std::function<void()> fn) = 0;
    // Cancels a pending timer; unknown or fired ids are ignored.
    virtual void cancel(TimerId id) = 0;

    // Awaitable sleep on this scheduler.
    QCoro::Task<void> sleep(Millis delay);
};

// The process-wide production clock and scheduler.
Clock& systemClock();
Scheduler& systemScheduler();

} // namespace tavrin
