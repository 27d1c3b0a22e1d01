#pragma once

// The wait after each core start for the exit address seen through the core to be an allowed one:
// probes with a pause before each, within the start's budget, given up early when the path answered
// with wrong addresses and then went silent.

#include "base/clock.h"
#include "runtime/runtime_log_line.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace tavrin {

enum class ExitWaitDecision { probe, budgetExhausted, deadPath };
QString exitWaitDecisionName(ExitWaitDecision decision);

inline constexpr Millis kDefaultExitReadiness{std::chrono::seconds(6)};
inline constexpr Millis kFirstProbeDelay{400};
inline constexpr Millis kNextProbeDelay{450};
inline constexpr int kDeadPathEmptyAnswers = 3;

struct ExitWaitSteps {
    // False once neither a service core nor an own core process is held, or the start was cancelled.
    std::function<bool()> stillWanted;
    // One exit-address check.
    std::function<QCoro::Task<std::optional<QString>>(bool useProxy)> probe;
    // Whether an address is in the allowed list as it is at that moment.
    std::function<bool(const std::optional<QString>&)> isAllowed;
    RuntimeLogLine log;
};

struct ExitWaitResult {
    std::optional<QString> address; // the allowed address; absent otherwise
    bool lastProbeEmpty = false;    // the latest probe got no address at all
};

// budget: the start's exit readiness, or absent for the default of 6 seconds.
QCoro::Task<ExitWaitResult> waitForExpectedIp(Clock& clock, Scheduler& scheduler,
                                              std::optional<Millis> budget, bool useProxy,
                                              ExitWaitSteps steps);

} // namespace tavrin
