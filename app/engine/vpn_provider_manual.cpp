// The user's pick of a server or an endpoint: what a tap stores and marks, when it switches a live
// tunnel at once, the switch itself, and how a failed switch walks on from the target's node without
// ever going back to the old tunnel. `_switchGeneration` is the token every step re-checks after a
// wait: a newer switch, a disconnect, a sign-out or disposal raises it and the older step drops out.

#include "base/async.h"
#include "engine/endpoint_order.h"
#include "engine/vpn_provider.h"
#include "models/message_keys.h"

namespace tavrin {

namespace {

// Turns a tap into a stored selection and, while a tunnel is up or being built, into a
// stop-then-start sequence run as a detached coroutine. A node is first resolved to an endpoint;
// the endpoint pick then decides between storing, ignoring and switching. The switch resets the
// attempt state, waits for the old tunnel to stop and starts the new one. A failure goes to one
// handler, which runs the same stop and start for another endpoint or gives up with an error.
// `_attemptSerial` numbers the attempts, so two reports of one failure are handled once.
const QString kSwitchingKey = message_keys::kStatusSwitchingServer;

} // namespace

// --- Taps ---

QCoro::Task<bool> VpnProvider::selectServer(QString node) {
    std::optional<VpnEndpoint> endpoint = _preferredEndpointForServer(node);
    if (!endpoint) {
        // Numbers this tap so the wait below can tell whether it is still the latest. Both a later
        // tap that needs a refresh and a pick accepted by `selectEndpoint` raise the counter.
        const int tap = ++_nodeTapGeneration;
        const auto life = _life;
        _logEndpoint(QStringLiteral("node has no endpoints server=%1 — refreshing profile").arg(node));
        bool failed = false;
        try {
            co_await refreshVpnConfig(true);
        } catch (...) {
            // Only a flag is set here, because the provider may be gone by now and logging would
            // touch it. The `life` copy sits in the coroutine frame and can be read first.
            failed = true;
        }
        if (!life->alive || _disposed)
            co_return false;
        // A failed refresh does not end the tap. The lookup is repeated below, since the profile
        // may have gained endpoints for this node by another route during the wait.
        if (failed)
            _logEndpoint(QStringLiteral("profile refresh failed reason=node_has_no_endpoints"));
        if (_nodeTapGeneration != tap) {
            _logEndpoint(QStringLiteral("node tap superseded server=") + node);
            co_return false;
        }
        endpoint = _preferredEndpointForServer(node);
    }
    if (!endpoint) {
        _logEndpoint(QStringLiteral("node tap ignored reason=no_endpoints server=") + node);
        _logTelemetry(QStringLiteral("node.select.failed reason=no_endpoints"));
        co_return false;
    }
    // True means the node was resolved and passed on, not that a switch began: `selectEndpoint`
    // can still ignore the pick as a repeat or as too soon.
    selectEndpoint(endpoint->id());
    co_return true;
}

// Stores the pick and starts a switch when the running tunnel does not match it. The id is looked
// up in the unordered list, so the selected transport plays no part in whether a pick is accepted;
// an unknown id changes nothing.
void VpnProvider::selectEndpoint(const QString& id) {
    if (_disposed)
        return;
    const std::optional<VpnEndpoint> endpoint = endpointOrder::findById(_rawEnabledEndpoints(), id);
    if (!endpoint)
        return;
    const QString node = endpoint->serverIp();
    const bool same = _selectedEndpointId == id;
    const VpnState state = _status.state();
    const bool active =
        state == VpnState::connected || state == VpnState::connecting || state == VpnState::recovering;
    bool switchNeeded = false;
    // A different endpoint needs a switch even on the node already in use. In the other states the
    // pick is just stored, and no tunnel is started from here.
    if (active && !same) {
        switchNeeded = true;
    } else if (active) {
        // The same pick while the tunnel runs elsewhere (after a failover) goes back to it.
        const std::optional<QString> tunnel = _tunnelServerIp();
        // With no known tunnel node there is nothing to compare, so no switch. Example: the
        // selection is on A, a failover moved the tunnel to B, and A is tapped again; B differs
        // from A, so the tunnel goes back to A.
        switchNeeded = tunnel && *tunnel != node;
    }

    // The tap lifts the unreachable mark before the retry gate is asked, so it is lifted even when
    // the tap is then refused. `cleared` is kept because the early returns below must still notify
    // listeners of that change.
    const bool cleared = _nodeBook->forgetUnreachable(node);
    if (cleared)
        _logNode(QStringLiteral("manual=%1 mark=cleared").arg(_nodeLabel(node)));
    // The gate limits real switches; a tap that would only store a selection is not held back.
    // Attempts are recorded when the tunnel is started, so a refused tap does not prolong the
    // wait.
    const bool tooSoon = switchNeeded && _manualAttemptGate.tooSoon(node);
    // The one case left out is a different endpoint refused as too soon: it will not become the
    // selection, so its node must not count as a fresh pick. A refused repeat of the current
    // selection is still marked.
    if (same || !tooSoon)
        _nodeBook->markManualFresh(node);
    if (tooSoon) {
        _logNode(QStringLiteral("manual=%1 ignored reason=retry_too_soon").arg(_nodeLabel(node)));
        if (cleared)
            _notify();
        return;
    }
    // The selection is unchanged and no tunnel has to move, so neither the tap counter nor the
    // saved id is touched.
    if (same && !switchNeeded) {
        if (cleared)
            _notify();
        return;
    }
    // Makes a `selectServer` call still waiting for its refresh drop out, so an older tap cannot
    // overwrite this newer pick.
    ++_nodeTapGeneration;
    if (same) {
        _logEndpoint(QStringLiteral("manual reselected endpoint=") + id);
    } else {
        _selectedEndpointId = id;
        _heldSelectionId.reset();
        _logEndpoint(QStringLiteral("manual selected endpoint=") + id);
        _saveSelectedEndpointId(id);
    }
    _notify();
    if (switchNeeded)
        startDetached(_switchToSelectedEndpoint(id), QStringLiteral("manual_switch"));
}

// Answers which node the tunnel is on or heading for. When connected only the active endpoint
// counts; in other states the endpoint being tried comes first, so a tap during a connect is
// compared with the attempt under way, not with an endpoint left from before.
std::optional<QString> VpnProvider::_tunnelServerIp() const {
    if (_status.state() == VpnState::connected)
        return _activeEndpoint ? std::optional<QString>(_activeEndpoint->serverIp()) : std::nullopt;
    if (_tryingEndpoint)
        return _tryingEndpoint->serverIp();
    if (_activeEndpoint)
        return _activeEndpoint->serverIp();
    return std::nullopt;
}

// --- The switch ---

QCoro::Task<void> VpnProvider::_switchToSelectedEndpoint(QString id) {
    if (_disposed)
        co_return;
    // A second tap on the target already being tried is dropped. Another target carries on below,
    // where raising `_switchGeneration` makes the running switch leave at its next check.
    if (_switchInProgress) {
        if (_tryingEndpoint && _tryingEndpoint->id() == id) {
            _logEndpoint(QStringLiteral("manual switch ignored reason=same_target_switching"));
            co_return;
        }
        _logEndpoint(QStringLiteral("manual switch interrupt requested endpoint=") + id);
    }
    // `_currentEndpointIndex` refers to this ordered list, so the target must be located in it. A
    // missing id returns before any state is changed, leaving the current tunnel alone.
    const QList<VpnEndpoint> ordered = _enabledEndpoints();
    const qsizetype index = endpointOrder::indexOfId(ordered, id);
    if (index < 0)
        co_return;
    const VpnEndpoint target = ordered[index];
    // A running switch has already cleared `_activeEndpoint`, so the origin is carried over.
    // Example: A to B is interrupted by a tap on C; nothing is active, and the new switch still
    // reports A as where it came from.
    const std::optional<VpnEndpoint> from = _activeEndpoint ? _activeEndpoint : _switchOrigin;
    // Only a confirmed tunnel already runs on the target. The origin of an interrupted switch has been
    // stopped, so a tap back to it is a real switch.
    if (_activeEndpoint && _activeEndpoint->id() == id)
        co_return;

    const auto life = _life;
    // From here to the stop there is no await, so the episode, the generation and the attempt
    // fields change as one step. The watchdog and health checks are silenced here too, or they
    // could judge the old tunnel while it is being taken down.
    const ConnectEpisode episode = _beginConnectEpisode();
    _switchInProgress = true;
    _switchStopPhase = true;
    const int generation = ++_switchGeneration;
    _switchOrigin = from;
    _failoverInProgress = true;
    _cancelTimer(_watchdogTimer);
    _stopLiveHealth();
    _healthDecisionEngine.resetSession();
    _stopStatsPolling();
    _messageKey = kSwitchingKey;
    const QString fromLabel = endpointOrder::endpointLabel(from);
    const QString label = endpointOrder::endpointLabel(target);
    _logEndpoint(QStringLiteral("manual switch started from=%1 to=%2").arg(fromLabel, label));
    _logTelemetry(QStringLiteral("switch.requested endpoint=") + label);
    _beginConnectTiming(QStringLiteral("switch"));
    _clearEpisodeFailures();
    _manualStartNode = target.serverIp();
    _tryingEndpoint = target;
    _anchorEndpoint = target;
    _currentEndpointIndex = int(index);
    _activeEndpoint.reset();
    // A new serial lets this attempt report one failure of its own, since
    // `_failManualSwitchWithoutRestore` ignores a serial it has already handled.
    ++_attemptSerial;
    _setVpnState(VpnState::connecting);

    bool stopped = false;
    bool threw = false;
    try {
        stopped = co_await _stopVpnAndWait(QStringLiteral("manual_endpoint_switch"), generation);
    } catch (...) {
        threw = true;
    }
    if (!life->alive)
        co_return;
    // Whoever cancelled or replaced this switch owns the state now, so nothing is cleaned up here.
    // The check comes before `threw` and `stopped` are looked at, so an outdated switch cannot
    // report a failure against the newer one.
    if (!_switchInProgress || _switchGeneration != generation || _status.state() == VpnState::disconnected)
        co_return;
    if (threw) {
        co_await _failManualSwitchWithoutRestore(message_keys::kErrorVpnConnectionFailed,
                                                 QStringLiteral("manual_switch_threw"));
        co_return;
    }
    // The new tunnel is not started until the old one is confirmed stopped; otherwise the two
    // could overlap in the runtime.
    if (!stopped) {
        co_await _failManualSwitchWithoutRestore(message_keys::kErrorConnectionNotEstablished,
                                                 QStringLiteral("stop_not_confirmed"));
        co_return;
    }
    _markConnectTiming(QStringLiteral("stop_previous"), QStringLiteral("from=") + fromLabel);
    co_await _startManualSwitchTunnel(target, episode, QStringLiteral("manual_switch"), true);
}

QCoro::Task<void> VpnProvider::_startManualSwitchTunnel(VpnEndpoint target, ConnectEpisode episode,
                                                        QString stage, bool firstStart) {
    const auto life = _life;
    const auto runtime = _nativeVpn;
    // Read, not raised: this start belongs to the generation its caller set and has just checked.
    const int generation = _switchGeneration;
    const QString label = endpointOrder::endpointLabel(&target);
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): read after a throw the analyzer does not follow
    int serial = _startSerial;
    bool threw = false;
    bool started = true;
    try {
        // An endpoint without its own link falls back to the profile's link. With no profile
        // either, the empty link is passed on as it is.
        const QString link =
            target.configLink().isEmpty() && _profile ? _profile->vlessLink() : target.configLink();
        _logConfigLink(target, link);
        _logTelemetry(QStringLiteral("switch.new_config_applied endpoint=") + label);
        _switchStopPhase = false;
        _publishExitPolicyFor(target);
        // Only the endpoint the user asked for is recorded in the retry gate and uses up the fresh
        // mark. A failover start passes false, so walking on to another endpoint does not count as
        // a tap on its node.
        if (firstStart) {
            const QString node = target.serverIp();
            _manualAttemptGate.record(node);
            _nodeBook->clearManualFresh(node);
            // The target itself is started; a half-open node's other paths count as tried.
            (void)_breakerProbeIfDue(target);
        }
        const Millis begun = _clock.monotonic();
        serial = ++_startSerial;
        started = co_await runtime->startVpn(link, _startBudgetFor(target));
        if (!life->alive)
            co_return;
        // Measured before the next await, so the logged time covers the native start alone.
        const qint64 ms = (_clock.monotonic() - begun).count();
        // The session is checked before the result is used, and this check is itself a wait, so
        // the provider and the generation have to be checked again after it.
        if (co_await _abandonIfSessionChanged(episode, stage, serial))
            co_return;
        if (!life->alive || !_switchInProgress || _switchGeneration != generation)
            co_return;
        const QString result = boolText(started);
        if (firstStart)
            _markConnectTiming(QStringLiteral("tunnel_start"),
                               QStringLiteral("endpoint=%1 result=%2").arg(label, result));
        _logState(QStringLiteral("native start result=%1 endpoint=%2").arg(result, label));
        _logTelemetry(
            QStringLiteral("perf native_start_ms=%1 endpoint=%2 result=%3").arg(ms).arg(label, result));
        _logTelemetry(QStringLiteral("switch.new_tunnel_started endpoint=%1 result=%2").arg(label, result));
        // A successful start is not yet a connection: the state stays connecting and the watchdog
        // limits how long that may last.
        if (started)
            _armConnectWatchdog();
    } catch (...) {
        // Handled below, outside the handler: a coroutine cannot await inside one.
        threw = true;
    }
    if (!life->alive)
        co_return;
    if (threw) {
        // An exception from a start that was cancelled or replaced is dropped, as it says nothing
        // about the switch that is current now.
        if (!_switchInProgress || _switchGeneration != generation || episode.serial != _episodeSerial)
            co_return;
        co_await _failManualSwitchWithoutRestore(message_keys::kErrorVpnConnectionFailed,
                                                 firstStart ? QStringLiteral("manual_switch_threw")
                                                            : QStringLiteral("same_server_failover_threw"));
        co_return;
    }
    if (!started)
        co_await _failManualSwitchWithoutRestore(message_keys::kErrorVpnStartFailed,
                                                 _nativeStartFailureReason());
}

QCoro::Task<void> VpnProvider::_startManualSwitchFailoverEndpoint(int index, QString reason) {
    const QList<VpnEndpoint> ordered = _enabledEndpoints();
    // The index was found in a list built earlier, so it is checked against this fresh one. Out of
    // range goes straight to giving up, because the last argument rules out looking for another
    // endpoint.
    if (index < 0 || index >= ordered.size()) {
        co_await _failManualSwitchWithoutRestore(message_keys::kErrorConnectionNotEstablished, reason, false);
        co_return;
    }
    const auto life = _life;
    const VpnEndpoint endpoint = ordered[index];
    const QString label = endpointOrder::endpointLabel(&endpoint);
    // The failover stays in the running episode instead of beginning one, so the failures recorded
    // so far are kept while the next endpoint is chosen.
    const ConnectEpisode episode = _currentEpisode();
    // Raising the generation retires steps of the failed attempt that are still waiting. The new
    // attempt serial below reopens failure handling: attempt 7 fails once, a second report for 7
    // is ignored, and attempt 8 may fail again.
    const int generation = ++_switchGeneration;
    _currentEndpointIndex = index;
    _tryingEndpoint = endpoint;
    _anchorEndpoint = endpoint;
    _activeEndpoint.reset();
    ++_attemptSerial;
    _messageKey = kSwitchingKey;
    _switchStopPhase = true;
    _setVpnState(VpnState::connecting);
    _logEndpoint(QStringLiteral("manual switch failover reason=%1 next=%2 node=%3")
                     .arg(reason, label, _nodeLabel(endpoint.serverIp())));

    bool stopped = false;
    bool threw = false;
    try {
        stopped = co_await _stopVpnAndWait(QStringLiteral("manual_endpoint_switch_same_server_failover"),
                                           generation);
    } catch (...) {
        threw = true;
    }
    if (!life->alive)
        co_return;
    if (_signedOutSince(episode, QStringLiteral("manual_switch_failover")) || !_switchInProgress ||
        _switchGeneration != generation || _status.state() == VpnState::disconnected) {
        _logEndpoint(QStringLiteral("manual switch failover dropped reason=cancelled next=") + label);
        co_return;
    }
    if (threw) {
        co_await _failManualSwitchWithoutRestore(message_keys::kErrorVpnConnectionFailed,
                                                 QStringLiteral("same_server_failover_threw"));
        co_return;
    }
    // Another endpoint would need this same stop to succeed first, so the last argument turns the
    // search off and the switch ends in an error.
    if (!stopped) {
        co_await _failManualSwitchWithoutRestore(message_keys::kErrorConnectionNotEstablished,
                                                 QStringLiteral("same_server_failover_stop_not_confirmed"),
                                                 false);
        co_return;
    }
    co_await _startManualSwitchTunnel(endpoint, episode, QStringLiteral("manual_switch_failover"), false);
}

QCoro::Task<void> VpnProvider::_failManualSwitchWithoutRestore(QString errorKey, QString reason,
                                                               bool allowSameServerFailover) {
    if (_userDisconnectRequested || !_switchInProgress) {
        _logEndpoint(QStringLiteral("manual switch failure dropped reason=switch_cancelled from=") + reason);
        co_return;
    }
    // One failure per attempt, whoever saw it first (the watchdog or the runtime's error word).
    if (_failedOverAttempt == _attemptSerial)
        co_return;
    _failedOverAttempt = _attemptSerial;
    const auto life = _life;
    const QString label = endpointOrder::endpointLabel(_tryingEndpoint);
    _markConnectTiming(QStringLiteral("attempt_failed"),
                       QStringLiteral("endpoint=%1 reason=%2").arg(label, reason));
    _logEndpoint(QStringLiteral("manual switch failed reason=%1 endpoint=%2 restore_previous=false")
                     .arg(reason, label));
    _cancelTimer(_watchdogTimer);

    if (allowSameServerFailover) {
        // The anchor stands in when no endpoint is being tried, so the failure is still booked
        // against the last target.
        const std::optional<VpnEndpoint> failed = _tryingEndpoint ? _tryingEndpoint : _anchorEndpoint;
        if (failed)
            _recordEpisodeFailure(*failed, reason == QLatin1String("health_timeout") ? _healthTimeoutReason()
                                                                                     : reason);
        const std::optional<VpnEndpoint> next = co_await _nextEndpointAfterFailure(failed, false);
        if (!life->alive)
            co_return;
        // The endpoint is looked up again by id because the list may have changed during the wait.
        // If it is gone, control falls through to giving up.
        if (next) {
            const qsizetype index = endpointOrder::indexOfId(_enabledEndpoints(), next->id());
            if (index >= 0) {
                // The two functions call each other, one round per endpoint, until a start holds,
                // no next endpoint is found, a stop is not confirmed or the switch is cancelled.
                co_await _startManualSwitchFailoverEndpoint(int(index), reason);
                co_return;
            }
        }
    }

    // Give up without going back to the old tunnel.
    const int generation = _switchGeneration;
    const int serial = _episodeSerial;
    // The flags are cleared before the stop below, so a late failure report for this attempt is
    // dropped at the top of this function instead of starting another round.
    _failoverInProgress = false;
    _switchInProgress = false;
    _switchStopPhase = false;
    _switchOrigin.reset();
    _activeEndpoint.reset();
    _tryingEndpoint.reset();
    _messageKey = errorKey;
    _endConnectTiming(QStringLiteral("episode_end"),
                      QStringLiteral("reason=switch_failed error=") + errorKey);
    _stopLiveHealth();
    _stopStatsPolling();
    try {
        // The outcome of this stop is not used: even if it throws, the switch still ends in the
        // error state unless something else has taken over.
        co_await _stopVpnAndWait(QStringLiteral("manual_endpoint_switch_failed"));
    } catch (...) {
        if (life->alive)
            _logState(QStringLiteral("stopVpn failed reason=manual_switch_failed_ignored"));
    }
    if (!life->alive || _disposed)
        co_return;
    // A disconnect, a newer switch or a connect while the failed tunnel stopped owns the state now: an
    // error here would override the user's disconnect and arm the automatic retry behind it.
    if (_userDisconnectRequested || _switchGeneration != generation || _episodeSerial != serial) {
        _logEndpoint(QStringLiteral("manual switch give-up dropped reason=cancelled error=") + errorKey);
        // The error text was set before the wait and would otherwise remain after a disconnect. It
        // is removed only if it is still this one, so a message set by someone else in the
        // meantime survives.
        if (_userDisconnectRequested && _messageKey == errorKey) {
            _messageKey.reset();
            _notify();
        }
        co_return;
    }
    _setVpnState(VpnState::error);
}

} // namespace tavrin
