/*
 * Turns a stream of health events into decisions about the current connection. record handles
 * network changes and successes itself, then sends timeouts to a windowed counter and other
 * failures, apart from authentication, to a consecutive counter. Both end in
 * requestFailoverOrRetry, which weighs a running failover, the cooldown and the session's limit.
 * The engine only asks for a failover: the caller has to report its start and finish, or the
 * in-flight flag, cooldown and limit have nothing to work from.
 */
#include "engine/transport_health.h"

#include "engine/engine_console.h"

#include <array>
#include <chrono>

namespace tavrin {

namespace {

// Indexed by enumerator value, so the order here must follow the enum. A value past the end makes
// at() throw; a swapped pair would go unnoticed and log wrong names.
constexpr std::array<const char*, 11> kEventNames = {
    "healthSuccess",  "proxyTimeout",       "dnsTimeout",      "httpTimeout",
    "connectFailure", "tlsFailure",         "authFailure",     "unexpectedExitIP",
    "tunnelStopped",  "networkUnavailable", "networkRestored",
};
constexpr std::array<const char*, 6> kDecisionNames = {
    "healthy", "transientFailure", "retryCurrent", "markUnhealthy", "requestFailover", "failClosed",
};

} // namespace

QString transportHealthEventName(TransportHealthEvent event) {
    return QString::fromLatin1(kEventNames.at(std::size_t(event)));
}

QString transportHealthDecisionName(TransportHealthDecision decision) {
    return QString::fromLatin1(kDecisionNames.at(std::size_t(decision)));
}

QString toString(TransportHealthEvent event) {
    return QStringLiteral("TransportHealthEvent.") + transportHealthEventName(event);
}

QString toString(TransportHealthDecision decision) {
    return QStringLiteral("TransportHealthDecision.") + transportHealthDecisionName(decision);
}

bool isTimeoutEvent(TransportHealthEvent event) {
    return event == TransportHealthEvent::proxyTimeout || event == TransportHealthEvent::dnsTimeout ||
           event == TransportHealthEvent::httpTimeout;
}

// An http_error is treated as a timeout, so it takes the windowed route in record. A missing or
// unknown reason becomes unexpectedExitIP, which record counts as a hard failure.
TransportHealthEvent healthEventFromReason(const std::optional<QString>& reason) {
    using E = TransportHealthEvent;
    if (!reason)
        return E::unexpectedExitIP;
    const QString& r = *reason;
    if (r == QLatin1String("native_proxy_timeout"))
        return E::proxyTimeout;
    if (r == QLatin1String("dns_timeout"))
        return E::dnsTimeout;
    if (r == QLatin1String("http_error") || r == QLatin1String("http_timeout"))
        return E::httpTimeout;
    if (r == QLatin1String("tls_failure"))
        return E::tlsFailure;
    if (r == QLatin1String("auth_failure"))
        return E::authFailure;
    if (r == QLatin1String("native_not_running"))
        return E::tunnelStopped;
    return E::unexpectedExitIP;
}

TransportHealthDecisionEngine::TransportHealthDecisionEngine(const Clock& clock, TransportHealthPolicy policy)
    : _policy(policy), _clock(clock) {}

TransportHealthDecision TransportHealthDecisionEngine::record(TransportHealthEvent event) {
    using E = TransportHealthEvent;
    using D = TransportHealthDecision;
    const Millis now = _clock.monotonic();
    switch (event) {
    case E::healthSuccess:
        clearFailures();
        _networkWasDown = false;
        return D::healthy;
    // The failure counts are left alone here; networkRestored clears them.
    case E::networkUnavailable:
        _networkAvailable = false;
        _networkWasDown = true;
        return D::retryCurrent;
    case E::networkRestored:
        _networkAvailable = true;
        clearFailures();
        // No loss is pending if none was reported, or if a success arrived after it and cleared
        // the flag. The connection then needs no retry.
        if (!_networkWasDown)
            return D::healthy;
        _networkWasDown = false;
        return D::retryCurrent;
    default:
        break;
    }
    // Without a network every failure is the network's, not the path's.
    if (!_networkAvailable)
        return D::retryCurrent;
    if (isTimeoutEvent(event))
        return recordTimeout(now);
    // Retrying or switching cannot build up here: an authentication failure fails closed at once
    // and leaves both counts as they were.
    if (event == E::authFailure)
        return D::failClosed;
    // Timeouts and hard failures break each other's run: this clears the timeouts, and
    // recordTimeout clears the hard failures.
    _consecutiveTimeouts = 0;
    _timeoutWindowStart.reset();
    ++_consecutiveHardFailures;
    // Strictly above the threshold: at 2, the first two failures in a row give markUnhealthy and
    // the third may request a failover. Timeouts already qualify on reaching theirs.
    if (_consecutiveHardFailures > _policy.hardFailureThreshold)
        return requestFailoverOrRetry(now);
    return D::markUnhealthy;
}

TransportHealthDecision TransportHealthDecisionEngine::recordTimeout(Millis now) {
    _consecutiveHardFailures = 0;
    const auto wholeSeconds = [&](Millis since) {
        return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
    };
    // The window is anchored at its first timeout and does not slide. Seconds are truncated, so
    // with a 30 s window a timeout after 30.9 s still belongs to it and one after 31 s opens a new
    // window with a count of 1.
    if (!_timeoutWindowStart || wholeSeconds(*_timeoutWindowStart) > _policy.timeoutWindowSeconds) {
        _timeoutWindowStart = now;
        _consecutiveTimeouts = 1;
        return TransportHealthDecision::transientFailure;
    }
    ++_consecutiveTimeouts;
    // With a threshold of 3, timeouts in one window give transientFailure, retryCurrent, then a
    // possible failover. The count is not reset on a request, so further timeouts in the window
    // ask again.
    if (_consecutiveTimeouts < _policy.timeoutThreshold)
        return TransportHealthDecision::retryCurrent;
    return requestFailoverOrRetry(now);
}

TransportHealthDecision TransportHealthDecisionEngine::requestFailoverOrRetry(Millis now) const {
    // Checked before the limit, so a spent limit shows as markUnhealthy only once no failover is
    // running and the cooldown is over.
    if (_failoverInFlight || (_cooldownUntil && now < *_cooldownUntil))
        return TransportHealthDecision::retryCurrent;
    return _successfulFailovers < _policy.maxFailoversPerSession ? TransportHealthDecision::requestFailover
                                                                 : TransportHealthDecision::markUnhealthy;
}

void TransportHealthDecisionEngine::clearFailures() {
    _consecutiveTimeouts = 0;
    _consecutiveHardFailures = 0;
    _timeoutWindowStart.reset();
}

void TransportHealthDecisionEngine::markFailoverStarted() {
    _failoverInFlight = true;
}

void TransportHealthDecisionEngine::markFailoverFinished(bool succeeded) {
    _failoverInFlight = false;
    clearFailures();
    // Only a success uses up the session's limit and starts a cooldown. After a failed attempt the
    // counts begin again from zero, and another failover can be requested as soon as they build
    // up.
    if (succeeded) {
        ++_successfulFailovers;
        _cooldownUntil = _clock.monotonic() + std::chrono::seconds(_policy.failoverCooldownSeconds);
    }
}

void TransportHealthDecisionEngine::resetSession() {
    clearFailures();
    _successfulFailovers = 0;
    _networkAvailable = true;
    _failoverInFlight = false;
    _networkWasDown = false;
    // A cooldown left from the last session would hold back failovers early in the new one.
    _cooldownUntil.reset();
}

void recordHealthTelemetry(const TransportHealthDecisionEngine& engine, TransportHealthEvent event,
                           TransportHealthDecision decision,
                           const std::function<void(const QString&)>& sink) {
    using D = TransportHealthDecision;
    const auto line = [&sink](const QString& text) {
        if (sink)
            sink(text);
        else
            engineConsole::telemetry(text);
    };
    if (isTimeoutEvent(event)) {
        line(QStringLiteral("health.timeout.recorded decision=") + transportHealthDecisionName(decision));
        if (decision == D::requestFailover) {
            line(QStringLiteral("health.timeout.threshold_reached"));
            line(QStringLiteral("failover.requested"));
        } else if (decision == D::retryCurrent && engine.successfulFailovers() > 0) {
            line(QStringLiteral("failover.cooldown_active"));
        }
        return;
    }
    // A hard failure answered with retryCurrent, as while the network is down or a failover is
    // running, writes no line.
    if (decision == D::requestFailover || decision == D::markUnhealthy || decision == D::failClosed)
        line(QStringLiteral("health.hard_failure event=") + transportHealthEventName(event));
    if (decision == D::requestFailover)
        line(QStringLiteral("failover.requested"));
}

} // namespace tavrin
