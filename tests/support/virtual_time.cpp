/*
 * Keeps timers in a map sorted by due time and then id, and moves a counter instead of waiting.
 * advance steps that counter from one due time to the next, while hold jumps it first and fires
 * what is overdue afterwards. Both go through fireFirst, which ends in settle, so work a callback
 * posts to Qt runs before the next timer. QueuedAnswer posts its resumption to the application
 * object, so one must exist.
 */
#include "support/virtual_time.h"

#include <QCoreApplication>

namespace tavrin::testing {

void QueuedAnswer::await_suspend(std::coroutine_handle<> handle) const {
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
}

VirtualTime::VirtualTime(QDateTime wallStart) : _wallStart(std::move(wallStart)) {}

Scheduler::TimerId VirtualTime::singleShot(Millis delay, std::function<void()> fn) {
    const TimerId id = ++_next;
    _timers.emplace(std::make_pair(_now + std::max(delay, Millis(0)), id),
                    Timer{std::move(fn), delay, false});
    return id;
}

Scheduler::TimerId VirtualTime::periodic(Millis interval, std::function<void()> fn) {
    const TimerId id = ++_next;
    // A repeat of zero would be due again at the same instant, and advance would loop without end.
    interval = std::max(interval, Millis(1));
    _timers.emplace(std::make_pair(_now + interval, id), Timer{std::move(fn), interval, true});
    return id;
}

void VirtualTime::cancel(TimerId id) {
    for (auto it = _timers.begin(); it != _timers.end(); ++it) {
        if (it->first.second == id) {
            _timers.erase(it);
            return;
        }
    }
}

void VirtualTime::settle() {
    for (int i = 0; i < 8; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    // processEvents can leave deleteLater requests pending when no event loop is running, so they
    // are sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void VirtualTime::fireFirst() {
    auto node = _timers.extract(_timers.begin());
    Timer timer = std::move(node.mapped());
    // Re-added before the callback runs, under the same id, so the callback can cancel its own
    // timer. The next due time counts from now: interval 10, due at 10 but held until 35, fires
    // once and is next due at 45.
    if (timer.periodic)
        _timers.emplace(std::make_pair(_now + timer.interval, node.key().second),
                        Timer{timer.fn, timer.interval, true});
    timer.fn();
    settle();
}

void VirtualTime::advance(Millis delta) {
    const Millis target = _now + std::max(delta, Millis(0));
    settle();
    while (!_timers.empty() && _timers.begin()->first.first <= target) {
        _now = _timers.begin()->first.first;
        fireFirst();
    }
    _now = target;
}

void VirtualTime::hold(Millis delta) {
    _now += std::max(delta, Millis(0));
    while (!_timers.empty() && _timers.begin()->first.first <= _now)
        fireFirst();
}

bool VirtualTime::advanceUntil(const std::function<bool()>& pred, Millis limit, Millis step) {
    const Millis end = _now + limit;
    settle();
    while (!pred()) {
        if (_now >= end)
            return false;
        advance(std::min(step, end - _now));
    }
    return true;
}

} // namespace tavrin::testing
