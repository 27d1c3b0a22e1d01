#pragma once

// A virtual clock and scheduler for logic tests: time moves only when the test advances it, timers fire
// in due order, and every wait of a service runs in microseconds and never flakes.

#include "base/clock.h"

#include <coroutine>
#include <functional>
#include <map>
#include <tuple>

namespace tavrin::testing {

// Awaited, resumes from a queued Qt event, as an answer a socket left in the thread's queue: a
// VirtualTime::hold meets a timer that fell due before it.
struct QueuedAnswer {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const;
    void await_resume() const noexcept {}
};

class VirtualTime final : public Clock, public Scheduler {
public:
    explicit VirtualTime(QDateTime wallStart = QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC));

    Millis monotonic() const override { return _now; }
    QDateTime now() const override { return _wallStart.addMSecs(_now.count()); }

    TimerId singleShot(Millis delay, std::function<void()> fn) override;
    TimerId periodic(Millis interval, std::function<void()> fn) override;
    void cancel(TimerId id) override;

    // Moves time forward by delta, firing every timer that falls due on the way, in order; queued Qt
    // events are delivered after each timer so that work it posts runs at the same virtual instant.
    void advance(Millis delta);
    // The thread is held by other work for delta: time moves on while nothing runs, then the timers
    // that fell due fire late, in due order, the first of them before any queued Qt event is delivered
    // (the order in which a held thread may meet them).
    void hold(Millis delta);
    // Advances in steps until pred holds or limit has passed; returns whether pred held.
    bool advanceUntil(const std::function<bool()>& pred, Millis limit, Millis step = Millis(1));
    // Delivers queued Qt events without moving time.
    static void settle();

    int pendingTimers() const { return int(_timers.size()); }

private:
    // Fires the first timer (due by now), then delivers what it queued.
    void fireFirst();

    struct Timer {
        std::function<void()> fn;
        Millis interval;
        bool periodic;
    };
    // Keyed by (due time, id) so equal due times fire in creation order.
    std::map<std::pair<Millis, TimerId>, Timer> _timers;
    Millis _now{0};
    QDateTime _wallStart;
    TimerId _next = 0;
};

} // namespace tavrin::testing
