#pragma once

// Time seen by every service that waits, times out or compares times. Production uses the system's
// clocks and Qt timers; logic tests inject a virtual clock so long budgets run in microseconds.

#include <QCoro/QCoroTask>
#include <QDateTime>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <optional>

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

// A time limit on a wait that judges a peer, which a thread held by other work (a busy machine, a
// screen being built) must not turn into the peer's failure. When its timer comes more than
// kHeldSlack late, the thread was held and an answer may be waiting unseen behind the timer: the wait
// then gets the whole limit once more, from the end of the hold, before expired runs. One that is
// never answered thus ends a limit after the hold ended. Destroying it cancels it; expired may
// destroy it.
class WatchedLimit {
public:
    static constexpr Millis kHeldSlack{50};

    WatchedLimit(Scheduler& scheduler, const Clock& clock, Millis limit, std::function<void()> expired);
    ~WatchedLimit();
    WatchedLimit(const WatchedLimit&) = delete;
    WatchedLimit& operator=(const WatchedLimit&) = delete;

    void cancel();

private:
    void arm(bool mayExtend);

    Scheduler& _scheduler;
    const Clock& _clock;
    Millis _limit;
    std::function<void()> _expired;
    std::optional<Scheduler::TimerId> _timer;
};

// The process-wide production clock and scheduler.
Clock& systemClock();
Scheduler& systemScheduler();

} // namespace tavrin
