#pragma once

// The order of one attempt with the application's own core, from the proxy step to an accepted tunnel
// or a clean failure. The steps are the backend's; this holds only their order.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace tavrin {

struct CoreAttemptSteps {
    std::function<bool()> cancelled;
    std::function<QCoro::Task<void>()> stopCore;
    std::function<QCoro::Task<bool>()> restoreProxy;
    std::function<QCoro::Task<bool>()> disableForeignProxy;
    // False when the Windows proxy could not be pointed at the core.
    std::function<QCoro::Task<bool>()> enableSystemProxy;
    // Mode, probe port and password, and the written configuration; false when it failed (logged).
    std::function<QCoro::Task<bool>(QString mode)> prepareConfig;
    // False when the core could not be started (logged).
    std::function<QCoro::Task<bool>()> startCore;
    std::function<QCoro::Task<std::optional<QString>>(bool useProxy)> waitForExit;
    std::function<bool(const std::optional<QString>&)> isAllowed;
    std::function<QCoro::Task<void>(bool useProxy)> accept;
    std::function<void()> reject;
};

// mode: "tun" or "system_proxy".
QCoro::Task<bool> runCoreAttempt(QString mode, CoreAttemptSteps steps);

} // namespace tavrin
