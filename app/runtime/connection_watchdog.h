#pragma once

// Re-checks the exit address every 8 seconds while the application's own core carries the tunnel, and
// tears that tunnel down after the first check whose address is not in the list captured at its start.

#include "base/clock.h"
#include "runtime/runtime_log_line.h"

#include <QCoro/QCoroTask>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tavrin {

inline constexpr Millis kWatchdogPeriod{std::chrono::seconds(8)};

class ConnectionWatchdog {
public:
    struct Hooks {
        std::function<QCoro::Task<std::optional<QString>>(bool useProxy)> check;
        // An own core process is held (a core under the service is never checked).
        std::function<bool()> ownCoreHeld;
        // The runtime's clean-up or exit preparation is running.
        std::function<bool()> cleaning;
        std::function<QCoro::Task<void>()> stopCore;
        std::function<QCoro::Task<bool>()> restoreProxy;
        std::function<void()> sendError;
    };

    ConnectionWatchdog(Scheduler& scheduler, Hooks hooks, RuntimeLogLine log = {});
    ~ConnectionWatchdog();

    // (Re)starts with the allowed list of this moment and the proxy choice of the tunnel's mode.
    void start(QStringList allowedExitIps, bool useProxy);
    // Stops the timer; a check still running is then ignored when it ends.
    void cancel();
    bool running() const { return _timerArmed; }

private:
    QCoro::Task<void> tick(std::uint64_t generation);

    Scheduler& _scheduler;
    Hooks _hooks;
    RuntimeLogLine _log;
    QStringList _allowed;
    bool _useProxy = false;
    Scheduler::TimerId _timer = 0;
    bool _timerArmed = false;
    // Shared with running ticks, so that a tick outliving a restart, a cancel or this object drops out.
    std::shared_ptr<std::uint64_t> _generation = std::make_shared<std::uint64_t>(0);
};

} // namespace tavrin
