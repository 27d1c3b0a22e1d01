#pragma once

// The order of one start over the three ways of running the core: under the service with a TUN
// adapter, as the application's own process with a TUN adapter (elevated only), and as its own
// process behind the system proxy. The steps are the backend's; this holds only their order, the
// retries, the skip rules and the cancellation after every awaited step.

#include "base/one_shot_event.h"
#include "runtime/runtime_log_line.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace tavrin {

inline const QString kModeTun = QStringLiteral("tun");
inline const QString kModeSystemProxy = QStringLiteral("system_proxy");

struct ModeCascadeSteps {
    // The start has been cancelled by a stop request.
    std::function<bool()> cancelled;
    std::function<QCoro::Task<void>()> cleanup;
    // True once the service answers (may wait for the user's elevation prompt).
    std::function<QCoro::Task<bool>()> ensureServiceInstalled;
    std::function<QCoro::Task<bool>()> isAdministrator;
    // The last attempt's core ran but its exit probes got no answer at all.
    std::function<bool()> exitUnreachable;
    RuntimeLogLine log;
    std::function<void()> markServiceRetryUsed;
    // The verified core program, absent when it cannot be used.
    std::function<QCoro::Task<std::optional<QString>>()> prepareCore;
    std::function<QCoro::Task<void>()> removeStaleTunAdapters;
    // The last stop skipped the adapter removal and the service accepted START in this attempt.
    std::function<bool()> serviceRetryAllowed;
    std::function<QCoro::Task<bool>(QString mode, QString coreProgram)> startAttempt;
    std::function<QCoro::Task<bool>()> startViaService;
};

// cancel: set by a stop request; it also cuts short the wait for the installer, which goes on alone.
QCoro::Task<bool> runModeCascade(OneShotEvent cancel, ModeCascadeSteps steps);

} // namespace tavrin
