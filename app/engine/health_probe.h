#pragma once

// The readiness check: does the tunnel's traffic leave through an allowed exit address right now? It
// asks the runtime whether a core runs, then for the exit address seen through the tunnel (a primary
// check with retries, then one secondary check, all within a budget), never overlaps itself, turns
// stale when the attempt it began for has moved on, and leaves one reason word behind when it fails.

#include "base/clock.h"
#include "runtime/vpn_runtime_records.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace tavrin {

class VpnEndpoint;
class VpnProfile;

// Immutable; the defaults are the values the engine runs with.
struct HealthProbePolicy {
    // Limit of one exit-address check.
    Millis probeTimeout{std::chrono::seconds(6)};
    // Retries of the primary check after an empty answer.
    int primaryRetries = 1;
    // One secondary check follows when time is left.
    bool secondaryProbe = true;
    // Time for all checks of one readiness check.
    Millis budget{std::chrono::seconds(14)};

    bool operator==(const HealthProbePolicy&) const = default;
};

// What the engine keeps between readiness checks.
struct HealthProbeState {
    // A readiness check is running.
    bool inFlight = false;
    // Reason word of the last failed readiness check.
    std::optional<QString> lastReason;
    // A check whose generation changed while it ran is stale.
    int generation = 0;
    // Which check holds inFlight: one that was abandoned must not release a newer check's flag.
    int flight = 0;

    // After a successful runtime start: checks still running for the old tunnel turn stale.
    void markTunnelStart() {
        ++generation;
        lastReason.reset();
    }
    // When the live checks stop: the running check turns stale and a new one may start at once.
    void abandonRunningCheck() {
        inFlight = false;
        ++generation;
        ++flight;
    }
};

// True for "probe_in_flight" and "stale_probe": the check said nothing about the tunnel.
bool isProbeStateNotOutcome(const std::optional<QString>& reason);

// The exit addresses a check accepts for endpoint: its expected exit address, else the profile's
// allowed list, else the built-in node addresses.
QStringList allowedExitIpsForHealthCheck(const VpnEndpoint* endpoint, const VpnProfile* profile);

// "[a, b]", the form log lines give an address list.
QString formatAddressList(const QStringList& addresses);

class ReadinessCheck {
public:
    // Budget of a connect-phase check on a path that is not the first tried on its node.
    static constexpr Millis kRepeatedPathBudget{std::chrono::seconds(3)};

    // The two runtime calls the check makes. A failing exit-address call is an "http_error".
    struct Runtime {
        std::function<QCoro::Task<bool>()> isRunning;
        std::function<QCoro::Task<PublicIpCheckResult>()> checkPublicIp;
    };

    // Only their hosts appear, in log lines; the runtime reads the exit address itself.
    struct EchoServices {
        QString primary;
        QString secondary;
        static EchoServices fromBuild();
    };

    // What one check is for.
    struct Target {
        // The endpoint's log label, "-" without one.
        QString endpointLabel = QStringLiteral("-");
        // The engine state's name, for the start line.
        QString stateName;
        QStringList allowed;
        // True while the endpoint the check began for is still the engine's current one; absent: always.
        std::function<bool()> endpointCurrent;
        // Absent: the policy's budget.
        std::optional<Millis> budget;
    };

    ReadinessCheck(HealthProbeState& state, Runtime runtime, const Clock& clock, Scheduler& scheduler,
                   HealthProbePolicy policy = {}, EchoServices echo = EchoServices::fromBuild());

    // The short budget for a repeated path in the connect phase, else the policy's.
    Millis budgetFor(bool connectPhase, bool hasEndpoint, bool firstAttemptOnNode) const;

    // True when the exit address is allowed. On false the state's lastReason says why. Only a failure
    // of isRunning escapes, after the in-flight flag is cleared.
    QCoro::Task<bool> confirm(Target target);

    const HealthProbePolicy& policy() const { return _policy; }

private:
    struct Run;
    enum class Outcome { passed, failed, stale };

    QCoro::Task<Outcome> runChecks(Run& run);
    QCoro::Task<std::optional<QString>> probeOnce(Run& run, bool secondary);
    // The generation is unchanged and the endpoint is still the current one.
    bool isCurrent(const Run& run) const;
    bool isAllowed(Run& run, const std::optional<QString>& answer) const;

    HealthProbeState& _state;
    const Runtime _runtime;
    const Clock& _clock;
    Scheduler& _scheduler;
    const HealthProbePolicy _policy;
    const EchoServices _echo;
};

} // namespace tavrin
