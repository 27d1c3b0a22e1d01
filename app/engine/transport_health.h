#pragma once

// Health decisions over a confirmed tunnel: each failed or passed live check becomes an event, and the
// decision engine turns the recent history into one decision. Timeouts must pile up within a window
// before they ask for a failover, a second hard failure in a row asks for one at once, and failovers
// are spaced by a cooldown and capped per session.

#include "base/clock.h"

#include <QString>

#include <functional>
#include <optional>

namespace tavrin {

// In this order.
enum class TransportHealthEvent {
    healthSuccess,
    proxyTimeout,
    dnsTimeout,
    httpTimeout,
    connectFailure,
    tlsFailure,
    authFailure,
    unexpectedExitIP,
    tunnelStopped,
    networkUnavailable,
    networkRestored,
};

// In this order.
enum class TransportHealthDecision {
    healthy,
    transientFailure,
    retryCurrent,
    markUnhealthy,
    requestFailover,
    failClosed,
};

// The bare name, as log lines carry it ("proxyTimeout").
QString transportHealthEventName(TransportHealthEvent event);
QString transportHealthDecisionName(TransportHealthDecision decision);
// The text form ("TransportHealthEvent.proxyTimeout").
QString toString(TransportHealthEvent event);
QString toString(TransportHealthDecision decision);

// The timeout events; every other failure event but authFailure and the network pair is a hard failure.
bool isTimeoutEvent(TransportHealthEvent event);

// The event a failed readiness check stands for, from its reason word; an unknown word or none is an
// unexpected exit address.
TransportHealthEvent healthEventFromReason(const std::optional<QString>& reason);

// Immutable; the defaults are the values the engine runs with.
struct TransportHealthPolicy {
    // The timeout that reaches this count within the window asks for a failover.
    int timeoutThreshold = 6;
    // A timeout more than this many whole seconds after the window's first starts a new window.
    int timeoutWindowSeconds = 120;
    // A hard failure asks for a failover once the consecutive count is above this.
    int hardFailureThreshold = 1;
    // After a successful failover, requests are answered with retry for this long.
    int failoverCooldownSeconds = 8;
    // Successful failovers allowed before requests are answered with mark-unhealthy.
    int maxFailoversPerSession = 3;

    bool operator==(const TransportHealthPolicy&) const = default;
};

class TransportHealthDecisionEngine {
public:
    explicit TransportHealthDecisionEngine(const Clock& clock, TransportHealthPolicy policy = {});

    TransportHealthDecision record(TransportHealthEvent event);

    void markFailoverStarted();
    // Clears the failure history; a success also counts against the session cap and starts the cooldown.
    void markFailoverFinished(bool succeeded);
    // Back to the initial state: no failures, no failovers, network available, nothing in flight.
    void resetSession();

    const TransportHealthPolicy& policy() const { return _policy; }
    int consecutiveTimeouts() const { return _consecutiveTimeouts; }
    int consecutiveHardFailures() const { return _consecutiveHardFailures; }
    int successfulFailovers() const { return _successfulFailovers; }
    bool networkAvailable() const { return _networkAvailable; }
    bool failoverInFlight() const { return _failoverInFlight; }

private:
    TransportHealthDecision recordTimeout(Millis now);
    TransportHealthDecision requestFailoverOrRetry(Millis now) const;
    void clearFailures();

    const TransportHealthPolicy _policy;
    const Clock& _clock;
    int _consecutiveTimeouts = 0;
    int _consecutiveHardFailures = 0;
    int _successfulFailovers = 0;
    bool _networkAvailable = true;
    bool _failoverInFlight = false;
    bool _networkWasDown = false;
    std::optional<Millis> _timeoutWindowStart;
    std::optional<Millis> _cooldownUntil;
};

// Writes the telemetry lines of one recorded decision (the cooldown line reads the engine's failover
// count); to the console unless another sink is given.
void recordHealthTelemetry(const TransportHealthDecisionEngine& engine, TransportHealthEvent event,
                           TransportHealthDecision decision,
                           const std::function<void(const QString&)>& sink = {});

} // namespace tavrin
