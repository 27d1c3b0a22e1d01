/*
 * Runs the periodic exit check and the teardown after a failed one: stop the core, restore the
 * proxy, then report the error. start() and cancel() both advance a generation number, and each
 * check carries the number it was started under, so one that resumes under a newer number leaves
 * the tunnel alone.
 */
#include "runtime/connection_watchdog.h"

#include "base/async.h"

namespace tavrin {

ConnectionWatchdog::ConnectionWatchdog(Scheduler& scheduler, Hooks hooks, RuntimeLogLine log)
    : _scheduler(scheduler), _hooks(std::move(hooks)), _log(std::move(log)) {}

ConnectionWatchdog::~ConnectionWatchdog() {
    cancel();
}

void ConnectionWatchdog::start(QStringList allowedExitIps, bool useProxy) {
    cancel();
    _allowed = std::move(allowedExitIps);
    _useProxy = useProxy;
    const std::uint64_t generation = *_generation;
    _timer = _scheduler.periodic(kWatchdogPeriod, [this, generation] {
        if (!_hooks.ownCoreHeld() || _hooks.cleaning())
            return;
        startDetached(tick(generation), QStringLiteral("connection watchdog"));
    });
    _timerArmed = true;
}

void ConnectionWatchdog::cancel() {
    ++*_generation;
    if (_timerArmed)
        _scheduler.cancel(_timer);
    _timerArmed = false;
}

QCoro::Task<void> ConnectionWatchdog::tick(std::uint64_t generation) {
    // Copied into the coroutine before it suspends: this object may be gone when the check
    // returns, so no member is touched until the numbers match.
    const std::shared_ptr<std::uint64_t> current = _generation;
    const QStringList allowed = _allowed;
    const std::optional<QString> address = co_await _hooks.check(_useProxy);
    // Cancelled or restarted during the check (a clean-up, an exit, a new tunnel): not ours to judge.
    if (*current != generation)
        co_return;
    if (address && allowed.contains(*address))
        co_return;
    if (_log)
        _log(QStringLiteral("connection_watchdog_failed=true"));
    // Ends the timer before the waits below, so no further check starts during the teardown.
    cancel();
    co_await _hooks.stopCore();
    co_await _hooks.restoreProxy();
    if (!_hooks.cleaning())
        _hooks.sendError();
}

} // namespace tavrin
