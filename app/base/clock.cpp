/*
 * Supplies the production clock and scheduler on top of Qt's timers, together with a coroutine
 * sleep and a late-tolerant limit that work on whichever Scheduler they are given. Timer callbacks
 * run from the event loop, and a sleeping coroutine continues inside such a callback.
 */
#include "base/clock.h"

#include <QElapsedTimer>
#include <QTimer>

#include <memory>
#include <unordered_map>
#include <utility>

namespace tavrin {

namespace {

struct SleepAwaiter {
    Scheduler* scheduler;
    Millis delay;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        // The timer's id is dropped, so a sleep cannot be cancelled through it and the coroutine
        // frame must still exist when the delay ends.
        scheduler->singleShot(delay, [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

class SystemClock final : public Clock {
public:
    SystemClock() { _timer.start(); }
    Millis monotonic() const override { return Millis(_timer.elapsed()); }
    QDateTime now() const override { return QDateTime::currentDateTime(); }

private:
    QElapsedTimer _timer;
};

class QtScheduler final : public Scheduler {
public:
    TimerId singleShot(Millis delay, std::function<void()> fn) override {
        return add(delay, std::move(fn), true);
    }
    TimerId periodic(Millis interval, std::function<void()> fn) override {
        return add(interval, std::move(fn), false);
    }
    void cancel(TimerId id) override {
        auto it = _timers.find(id);
        if (it == _timers.end())
            return;
        it->second->stop();
        // cancel can run inside this timer's own timeout signal, where the QTimer must not be
        // destroyed at once. Releasing it first leaves erase nothing to delete.
        it->second.release()->deleteLater();
        _timers.erase(it);
    }

private:
    TimerId add(Millis delay, std::function<void()> fn, bool once) {
        // Ids count up from 1, so the id of a fired timer finds no entry later and cannot cancel a
        // newer timer.
        const TimerId id = ++_next;
        auto timer = std::make_unique<QTimer>();
        timer->setTimerType(Qt::PreciseTimer);
        timer->setSingleShot(once);
        // A negative delay becomes 0 and fires on a coming pass of the event loop.
        timer->setInterval(int(std::max<Millis::rep>(0, delay.count())));
        QObject::connect(timer.get(), &QTimer::timeout, [this, id, once, fn = std::move(fn)] {
            if (once)
                cancel(id); // forget it first: fn may start new timers or resume a coroutine
            fn();
        });
        timer->start();
        _timers.emplace(id, std::move(timer));
        return id;
    }

    TimerId _next = 0;
    std::unordered_map<TimerId, std::unique_ptr<QTimer>> _timers;
};

} // namespace

QCoro::Task<void> Scheduler::sleep(Millis delay) {
    SleepAwaiter awaiter{this, delay};
    co_await awaiter;
}

WatchedLimit::WatchedLimit(Scheduler& scheduler, const Clock& clock, Millis limit,
                           std::function<void()> expired)
    : _scheduler(scheduler), _clock(clock), _limit(limit), _expired(std::move(expired)) {
    arm(true);
}

WatchedLimit::~WatchedLimit() {
    cancel();
}

void WatchedLimit::cancel() {
    // Emptying _timer first makes a repeated cancel harmless, such as the destructor's after an
    // explicit one.
    if (const auto timer = std::exchange(_timer, std::nullopt))
        _scheduler.cancel(*timer);
}

void WatchedLimit::arm(bool mayExtend) {
    const Millis due = _clock.monotonic() + _limit;
    _timer = _scheduler.singleShot(_limit, [this, due, mayExtend] {
        _timer.reset();
        // With a limit of 5000 ms armed at 1000, due is 6000. A callback at 6050 is 50 ms late and
        // expires; one at 6051 arms again, due at 11051. That second round passes false, so it
        // expires however late it comes.
        if (mayExtend && _clock.monotonic() - due > kHeldSlack) {
            arm(false);
            return;
        }
        _expired(); // last: it may end the wait and destroy this
    });
}

Clock& systemClock() {
    static SystemClock clock;
    return clock;
}

Scheduler& systemScheduler() {
    static QtScheduler* scheduler = new QtScheduler; // lives as long as the process; timers die with Qt
    return *scheduler;
}

} // namespace tavrin
