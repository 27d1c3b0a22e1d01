// Live health of a confirmed tunnel: the readiness check every 5 seconds, each failure turned into a
// health event and a decision (glitch, keep the path, unhealthy, fail over, fail closed), and the live
// failover that moves the tunnel to the next path through the failover ladder.

#include "base/async.h"
#include "engine/endpoint_order.h"
#include "engine/vpn_provider.h"
#include "models/message_keys.h"

namespace tavrin {

// Used for both the connect phase and live checks; connectPhase only affects the time budget. The
// endpoint being tried takes precedence over the active one, and the check also runs when there is
// neither.
QCoro::Task<bool> VpnProvider::_confirmConnectionReady(bool connectPhase) {
    const std::optional<VpnEndpoint> endpoint = _tryingEndpoint ? _tryingEndpoint : _activeEndpoint;
    // The check and the state it writes live as long as this call, whatever happens to the engine.
    const auto check = _readinessCheck;
    const auto probeState = _healthProbeState;
    ReadinessCheck::Target target;
    target.endpointLabel = endpointOrder::endpointLabel(endpoint);
    target.stateName = vpnStateName(_status.state());
    target.allowed =
        allowedExitIpsForHealthCheck(endpoint ? &*endpoint : nullptr, _profile ? &*_profile : nullptr);
    target.budget = check->budgetFor(connectPhase, endpoint.has_value(), _isFirstAttemptOnNode(endpoint));
    const auto life = _life;
    const QString id = endpoint ? endpoint->id() : QString();
    const QString protocol = endpoint ? endpoint->protocol() : QString();
    // Lets the check ask whether its endpoint is still the one in use. Id and protocol must both
    // match; with no endpoint then and none now, the empty strings are equal and the answer is
    // yes. The life test comes first because the callback may outlive the provider.
    target.endpointCurrent = [this, life, id, protocol] {
        if (!life->alive)
            return false;
        const auto& now = _tryingEndpoint ? _tryingEndpoint : _activeEndpoint;
        return (now ? now->id() : QString()) == id && (now ? now->protocol() : QString()) == protocol;
    };
    co_return co_await check->confirm(std::move(target));
}

// --- Polling ---

void VpnProvider::_startHealthCheckPolling() {
    // Starting twice leaves a single timer, since the earlier one is cancelled first.
    _cancelTimer(_healthPollTimer);
    const auto life = _life;
    _healthPollTimer = _scheduler.periodic(kHealthPollInterval, [this, life] {
        if (!!life->alive)
            startDetached(_runLiveHealthCheck(), QStringLiteral("live_health_check"));
    });
}

// Clearing the busy mark lets a newly started poll run its first check at once, even if an older
// check is still suspended.
void VpnProvider::_stopLiveHealth() {
    _cancelTimer(_healthPollTimer);
    _liveFailureCount = 0;
    _liveCheckBusy.reset();
    _healthProbeState->abandonRunningCheck();
}

// Goes further than _stopLiveHealth by also resetting the decision engine's session. Live failover
// does not use it, because the engine has to keep its session to be told that the failover started
// and finished.
void VpnProvider::_stopTunnelWatch() {
    _cancelTimer(_watchdogTimer);
    _stopLiveHealth();
    _healthDecisionEngine.resetSession();
    _stopStatsPolling(true);
}

// --- One live check ---

QCoro::Task<void> VpnProvider::_runLiveHealthCheck() {
    // A check can outlast the poll interval, so a tick that finds one running, or a failover in
    // flight, does nothing.
    if (_disposed || _liveCheckBusy || _liveFailoverInFlight)
        co_return;
    // In recovering the checks go on whatever the counter says: a retry decision with the counter at 0
    // (a hard failure in the cooldown, a lost network) must not leave the tunnel there for good.
    const VpnState state = _status.state();
    if (state != VpnState::connected && state != VpnState::recovering)
        co_return;
    // Serves twice: as the owner's mark in _liveCheckBusy and, after the wait, to tell whether the
    // result still belongs to the current polling.
    const int generation = _healthProbeState->generation;
    _liveCheckBusy = generation;
    const auto life = _life;
    // The flag belongs to this check: one abandoned by a stop never clears a newer check's.
    auto release = [&] {
        if (life->alive && _liveCheckBusy == generation)
            _liveCheckBusy.reset();
    };
    bool ok = false;
    try {
        ok = co_await _confirmConnectionReady(false);
    } catch (...) {
        // Released before rethrowing; with the mark left in place, later ticks would return at the
        // top and the tunnel would go unchecked.
        release();
        throw;
    }
    if (!life->alive)
        co_return;
    release();
    // The poll stopped meanwhile (a failover, a disconnect, a new connect): this check decides nothing.
    if (_disposed || _healthProbeState->generation != generation ||
        (_status.state() != VpnState::connected && _status.state() != VpnState::recovering))
        co_return;

    if (ok) {
        _liveFailureCount = 0;
        _healthProbeState->lastReason.reset();
        _healthDecisionEngine.record(TransportHealthEvent::healthSuccess);
        _logTelemetry(QStringLiteral("health.recovered"));
        // A success while recovering brings the tunnel back: the checking message is cleared
        // before the state changes, then the statistics polling starts.
        if (_status.state() != VpnState::connected) {
            _messageKey.reset();
            _setVpnState(VpnState::connected);
            _startStatsPolling();
        }
        co_return;
    }
    const std::optional<QString> reason = _healthProbeState->lastReason;
    // Such a reason describes the probe itself, not the tunnel, so it reaches neither the decision
    // engine nor the failure counter.
    if (isProbeStateNotOutcome(reason)) {
        _logTelemetry(QStringLiteral("health.probe.stale_ignored reason=decision_suppressed"));
        co_return;
    }
    const TransportHealthEvent event = healthEventFromReason(reason);
    // Only timeouts are held back while the network settles, and they are not recorded in the
    // engine. Other failure events still lead to a decision.
    if (isTimeoutEvent(event) && _isWithinNetworkSettlingWindow()) {
        _logTelemetry(QStringLiteral("health.settling.suppressed event=") + transportHealthEventName(event));
        co_return;
    }
    using D = TransportHealthDecision;
    const D decision = _healthDecisionEngine.record(event);
    _recordHealthTelemetry(event, decision);
    if (decision == D::healthy)
        co_return;
    // Ends in the error state without trying another path. Polling stops first, so no further tick
    // acts on this tunnel.
    if (decision == D::failClosed) {
        _stopLiveHealth();
        _messageKey = message_keys::kErrorConnectionNotEstablished;
        _setVpnState(VpnState::error);
        co_return;
    }
    // A hard decision adds one to the counter, while a softer one sets it to the engine's run of
    // timeouts, which can also lower it.
    const bool hard = decision == D::markUnhealthy || decision == D::requestFailover;
    if (hard)
        ++_liveFailureCount;
    else
        _liveFailureCount = _healthDecisionEngine.consecutiveTimeouts();
    _messageKey = message_keys::kStatusCheckingConnection;
    _logHealth(QStringLiteral("health-check failure counter=%1 event=%2 decision=%3 endpoint=%4")
                   .arg(_liveFailureCount)
                   .arg(transportHealthEventName(event), transportHealthDecisionName(decision),
                        endpointOrder::endpointLabel(_activeEndpoint)));
    // When already recovering the state stays the same and only the message needs announcing. From
    // connected, a hard decision moves to recovering at once, a soft one when the counter reaches
    // 3; at 1 or 2 the state stays connected.
    if (_status.state() != VpnState::connected)
        _notify();
    else if (hard || _liveFailureCount > 2)
        _setVpnState(VpnState::recovering);
    if (decision != D::requestFailover)
        co_return;
    _logFailover(
        QStringLiteral("failover starts reason=live_health_failures count=%1 decision=requestFailover")
            .arg(_liveFailureCount));
    co_await _liveFailoverFromActive();
}

void VpnProvider::_recordHealthTelemetry(TransportHealthEvent event, TransportHealthDecision decision) const {
    recordHealthTelemetry(_healthDecisionEngine, event, decision,
                          [this](const QString& text) { _logTelemetry(text); });
}

// --- Live failover ---

QCoro::Task<void> VpnProvider::_liveFailoverFromActive(std::optional<QString> failureReason) {
    const QList<VpnEndpoint> ordered = _enabledEndpoints();
    if (_liveFailoverInFlight || ordered.isEmpty())
        co_return;
    // Set before the first wait. Until it is lowered, it turns away a second failover and makes
    // live checks return early.
    _liveFailoverInFlight = true;
    _healthDecisionEngine.markFailoverStarted();
    const std::optional<VpnEndpoint> from = _activeEndpoint;
    _logFailover(QStringLiteral("failover started from=") + endpointOrder::endpointLabel(from));
    // Finds the active endpoint's position by id and protocol together; if it is not in the
    // enabled list, the current index is kept.
    int index = _currentEndpointIndex;
    if (from)
        for (qsizetype i = 0; i < ordered.size(); ++i)
            if (ordered[i].id() == from->id() && ordered[i].protocol() == from->protocol()) {
                index = int(i);
                break;
            }
    _currentEndpointIndex = index;
    // With both cleared, _tryNextEndpoint takes the anchor as the failed path.
    _activeEndpoint.reset();
    _tryingEndpoint.reset();
    _failoverInProgress = true;
    _stopLiveHealth();
    _stopStatsPolling(true);
    _messageKey = message_keys::kStatusSwitchingReserve;
    _setVpnState(VpnState::connecting);
    // Used for the log line only; the ladder makes the real choice. At index 1 of two endpoints
    // the target would be 2, outside the list, and "-" is logged.
    const qsizetype target = qsizetype(index) + 1;
    _logEndpoint(QStringLiteral("failover target endpoint=") +
                 (target >= 0 && target < ordered.size() ? endpointOrder::endpointLabel(&ordered[target])
                                                         : QStringLiteral("-")));

    const auto life = _life;
    FailoverOptions options;
    // Leaves out the forced profile refresh, so after the paths and the stored profiles the ladder
    // ends in the error.
    options.allowProfileRefresh = false;
    options.statusMessageKey = message_keys::kStatusSwitchingReserve;
    std::exception_ptr failure;
    try {
        co_await _tryNextEndpoint(message_keys::kErrorConnectionNotEstablished,
                                  failureReason.value_or(QString()), options);
    } catch (...) {
        // Held back until the engine is told and the in-flight flag is lowered, then rethrown.
        // Leaving early would keep the flag set and block later live checks.
        failure = std::current_exception();
    }
    if (!life->alive)
        co_return;
    if (!failure && _status.state() == VpnState::error) {
        _failoverInProgress = false;
        _logFailover(QStringLiteral("failover failure final state=error"));
    }
    // The engine is told of a failed failover only when the final state is error.
    _healthDecisionEngine.markFailoverFinished(_status.state() != VpnState::error);
    _liveFailoverInFlight = false;
    if (failure)
        std::rethrow_exception(failure);
}

} // namespace tavrin
