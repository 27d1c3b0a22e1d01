// The published status: the one state setter, the runtime's status words with the network-settling
// window and the screen-on liveness check, the statistics poll, the error auto-retry, disposal, the
// diagnostic summary and the engine's log lines.

#include "base/async.h"
#include "engine/endpoint_order.h"
#include "engine/server_ping_service.h"
#include "engine/vpn_provider.h"
#include "models/message_keys.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace tavrin {

namespace {

// Holds the provider's published VpnStatus and turns runtime events into changes of it.
// _setVpnState builds the status, stops the timers that don't belong to the new state, arms or
// cancels the error retry, and notifies listeners last. For a runtime word other than a core log
// line, _onNativeStatus starts _handleNativeStatus detached; from there control goes to a probe, a
// failover, a reconnect or a direct state change. _statsTick and _stopStatsPolling alter only the
// speed and latency inside the current status. Coroutines here recheck life->alive and _disposed
// before they go on after a wait, since the provider can be disposed or destroyed meanwhile.
constexpr std::array<int, 5> kErrorRetryBaseSeconds = {5, 10, 20, 30, 60};
constexpr qint64 kCounterCeiling = qint64(1) << 61;
constexpr Millis kLatencyPingLimit{3000};
constexpr int kLatencyPingAttempts = 4;
constexpr int kLatencyPort = 443;
constexpr Millis kScreenOnRecheckPause{2000};
constexpr Millis kForcedReconnectPause{500};

} // namespace

// --- The state setter ---

void VpnProvider::_setVpnState(VpnState state) {
    if (_disposed)
        return;
    if (state == VpnState::connected) {
        _settlingSince.reset();
        _settlingRetriesUsed = 0;
    }
    const auto& logEndpoint = _tryingEndpoint ? _tryingEndpoint : _activeEndpoint;
    QString line = QStringLiteral("state=") + vpnStateName(state);
    if (_messageKey)
        line += QStringLiteral(" err=") + *_messageKey;
    if (logEndpoint)
        line += QStringLiteral(" ep=%1/%2/%3")
                    .arg(logEndpoint->location(), logEndpoint->protocol(), logEndpoint->serverIp());
    _diagLog(QStringLiteral("vpn"), line);

    if (state != VpnState::connecting)
        _cancelTimer(_overallConnectTimer);
    // No clearing is asked for, because the status is rebuilt below with zero speeds and no
    // latency; clearing here could send listeners an extra notice with the old state.
    if (state != VpnState::connected)
        _stopStatsPolling(false);

    const VpnStatus old = _status;
    // During a switch the status keeps showing the endpoint it started from; otherwise the one
    // being tried comes before the active one, and the profile's own address is the last resort.
    const std::optional<VpnEndpoint>& shown = (_switchInProgress && _switchOrigin) ? _switchOrigin
                                              : _tryingEndpoint                    ? _tryingEndpoint
                                                                                   : _activeEndpoint;
    std::optional<QString> serverAddress;
    std::optional<QString> location;
    if (shown) {
        serverAddress = shown->serverIp();
        location = shown->location();
    } else if (_profile) {
        serverAddress = _profile->serverIp();
        location = _profile->location();
    }
    const bool connected = state == VpnState::connected;
    std::optional<QDateTime> since;
    // The start time survives only from connected to connected. Any other state publishes none, so
    // a connection that passes through recovering counts from the moment it's connected again.
    if (connected)
        since = old.connectedSince() ? old.connectedSince() : std::optional<QDateTime>(_clock.now());
    _status = VpnStatus(state, serverAddress, location,
                        state == VpnState::error ? _messageKey : std::optional<QString>(), since,
                        connected ? old.downloadKbps() : 0.0, connected ? old.uploadKbps() : 0.0,
                        connected ? old.latencyMs() : std::optional<int>());

    _logState(QStringLiteral("final state=%1 active=%2 trying=%3")
                  .arg(vpnStateName(state), endpointOrder::endpointLabel(_activeEndpoint),
                       endpointOrder::endpointLabel(_tryingEndpoint)));

    // Here the attempt count goes back to 0 only on a connection. Through error, connecting, error
    // it keeps growing, so the waits lengthen from 5 toward 60 seconds.
    if (state != VpnState::error) {
        _cancelErrorRetryTimer();
        if (connected)
            _errorRetryAttempt = 0;
    } else if (old.state() == VpnState::error && _errorRetryTimer && _errorRetryPending) {
        // A second error while a retry is waiting must not restart the wait, or a stream of error
        // reports could postpone the retry forever.
        _logState(
            QStringLiteral("error auto-retry kept attempt=%1 reason=already_error").arg(_errorRetryAttempt));
    } else {
        _scheduleErrorRetry();
    }
    _notify();
}

// --- The runtime's status words ---

void VpnProvider::_onNativeStatus(const QString& word) {
    if (_disposed)
        return;
    // Nothing a handler does may reach the event loop: a failure ends in the detached-failure record.
    try {
        // The prefix is 8 characters long, so mid(8) leaves the bare core line. It's handled first
        // so that core output neither adds state lines nor starts a coroutine.
        if (word.startsWith(QLatin1String("corelog:"))) {
            _logs.core(word.mid(8));
            return;
        }
        _logState(
            QStringLiteral("native status event=%1 current=%2").arg(word, vpnStateName(_status.state())));
        startDetached(_handleNativeStatus(word), QStringLiteral("native_status ") + word);
    } catch (...) {
        reportDetachedFailure(QStringLiteral("native_status ") + word, std::current_exception());
    }
}

// Takes the word by value: the coroutine runs detached and may outlive the caller's string. state
// is the value at entry, so a branch that acts after an await reads _status again.
QCoro::Task<void> VpnProvider::_handleNativeStatus(QString word) {
    const auto life = _life;
    const VpnState state = _status.state();
    const bool live = state == VpnState::connected || state == VpnState::recovering;
    // The words that speak of a running data path mean nothing before one was confirmed.
    const bool confirmedDatapath = _activeEndpoint && live;

    if (word == QLatin1String("connected")) {
        // The runtime can report connected after the user has already asked to stop; acting on it
        // would bring the connection back into the status.
        if (_userDisconnectRequested) {
            _logState(QStringLiteral("native connected ignored reason=user_disconnect"));
            co_return;
        }
        if (_switchInProgress && _switchStopPhase) {
            _logState(QStringLiteral("native connected ignored reason=manual_switch_waiting_start"));
            co_return;
        }
        if (state != VpnState::connecting)
            co_return;
        if (_watchdogTickBusy) {
            _logState(QStringLiteral("native connected event deferred reason=health_check_in_progress"));
            co_return;
        }
        // Captured before the probe, so that a sign-out during either await below is noticed and
        // the result is thrown away.
        const ConnectEpisode episode = _currentEpisode();
        const bool ok = co_await _confirmConnectionReady(true);
        if (!life->alive || _disposed || _signedOutSince(episode, QStringLiteral("connected_event")))
            co_return;
        if (ok) {
            co_await _confirmConnectedEndpoint();
            co_return;
        }
        // A failed probe alone isn't treated as a failed start: while the runtime is still
        // running, the state stays as it is. Only a stopped runtime leads to the next endpoint, or
        // to an error if the state has left connecting meanwhile.
        const bool running = co_await _safeIsRunning();
        if (!life->alive || _disposed ||
            _signedOutSince(episode, QStringLiteral("connected_event_running")) || running)
            co_return;
        if (_status.state() == VpnState::connecting) {
            co_await _tryNextEndpoint(message_keys::kErrorVpnNotStarted,
                                      QStringLiteral("native_not_running"));
            co_return;
        }
        _tryingEndpoint.reset();
        _messageKey = message_keys::kErrorVpnNotStarted;
        _diagEvent(QStringLiteral("connect"), QStringLiteral("ядро не поднялось: error_vpn_not_started"));
        _setVpnState(VpnState::error);
        co_return;
    }

    if (word == QLatin1String("error")) {
        // The watchdog and the statistics poll are stopped first, whichever way out is taken. An
        // endpoint switch has priority, then the state decides: connecting tries the next
        // endpoint, connected or recovering goes to live failover, and the rest, for example
        // disconnecting, end in error.
        _healthDecisionEngine.record(TransportHealthEvent::connectFailure);
        _cancelTimer(_watchdogTimer);
        _stopStatsPolling(true);
        if (_switchInProgress) {
            co_await _failManualSwitchWithoutRestore(message_keys::kErrorVpnConnectionFailed,
                                                     QStringLiteral("native_error_event"));
            co_return;
        }
        _tryingEndpoint.reset();
        if (state == VpnState::connecting) {
            co_await _tryNextEndpoint(message_keys::kErrorVpnConnectionFailed,
                                      QStringLiteral("native_error_event"));
        } else if (live) {
            co_await _liveFailoverFromActive(QStringLiteral("native_error_event"));
        } else {
            _messageKey = message_keys::kErrorVpnConnectionFailed;
            _diagEvent(QStringLiteral("connect"),
                       QStringLiteral("ядро сообщило об ошибке: error_vpn_connection_failed"));
            _setVpnState(VpnState::error);
        }
        co_return;
    }

    if (word == QLatin1String("disconnected")) {
        // While _stoppingForRetry is set or a connect is running, this word is taken as the echo
        // of an earlier stop; following it would end the attempt under way.
        if (_stoppingForRetry)
            co_return;
        if (state == VpnState::connecting) {
            _logState(
                QStringLiteral("native disconnected ignored reason=stale_event_while_connecting trying=") +
                endpointOrder::endpointLabel(_tryingEndpoint));
            co_return;
        }
        _stopTunnelWatch();
        // Both endpoints are cleared before the state is set, because _setVpnState takes the
        // address it publishes from them.
        _activeEndpoint.reset();
        _tryingEndpoint.reset();
        _setVpnState(VpnState::disconnected);
        co_return;
    }

    if (word == QLatin1String("reconnecting")) {
        if (!confirmedDatapath) {
            _logState(QStringLiteral("native reconnecting ignored reason=datapath_not_confirmed"));
            co_return;
        }
        _stopStatsPolling(true);
        _setVpnState(VpnState::recovering);
        co_return;
    }

    if (word == QLatin1String("network_unavailable")) {
        if (!confirmedDatapath) {
            _logTelemetry(QStringLiteral("failover.suppressed.network_unavailable_no_confirmed_datapath"));
            co_return;
        }
        // An outage of the device's network says nothing against the endpoint, so the state
        // becomes recovering and no failover is started.
        _logTelemetry(QStringLiteral("failover.suppressed.network_unavailable"));
        _healthDecisionEngine.record(TransportHealthEvent::networkUnavailable);
        _stopStatsPolling(true);
        _setVpnState(VpnState::recovering);
        co_return;
    }

    if (word == QLatin1String("network_restored")) {
        _healthDecisionEngine.record(TransportHealthEvent::networkRestored);
        _logTelemetry(QStringLiteral("health.recovered"));
        // A restored network proves nothing about the tunnel, so recovering isn't left here; a
        // live health check is started instead.
        if (state == VpnState::recovering)
            startDetached(_runLiveHealthCheck(), QStringLiteral("live_health_check"));
        co_return;
    }

    if (word == QLatin1String("reconnect_screen_on")) {
        // A live tunnel is probed first, because an unneeded reconnect would cut working traffic.
        // From error, the waiting retry is cancelled and connect starts at once; the attempt count
        // is kept, unlike in a full _cancelErrorRetry.
        if (live) {
            startDetached(_smartReconnectAfterSleep(), QStringLiteral("screen_on_liveness"));
        } else if (state == VpnState::error && canConnect()) {
            _cancelErrorRetryTimer();
            startDetached(connect(), QStringLiteral("vpn_connect"));
        }
        co_return;
    }

    if (word == QLatin1String("nudge_wake")) {
        _diagLog(QStringLiteral("nudge"), QStringLiteral("core wake (разблокировка)"));
    } else if (word == QLatin1String("nudge_pause")) {
        _diagLog(QStringLiteral("nudge"), QStringLiteral("core pause (экран выключен)"));
    } else if (word == QLatin1String("nudge_net")) {
        _diagLog(QStringLiteral("nudge"), QStringLiteral("core reset-network (смена сети)"));
        _armNetworkSettlingWindow();
        _cancelErrorRetry();
        _refreshReachabilityNetwork();
    }
}

// --- Network settling window ---

void VpnProvider::_armNetworkSettlingWindow() {
    // Arming again while a window is open restarts both its time and its retry count. Monotonic
    // time keeps a change of the wall clock from stretching or cutting it.
    _settlingSince = _clock.monotonic();
    _settlingRetriesUsed = 0;
    _logTelemetry(QStringLiteral("network.settling.armed window_s=%1")
                      .arg(std::chrono::duration_cast<std::chrono::seconds>(kNetworkSettlingWindow).count()));
}

bool VpnProvider::_isWithinNetworkSettlingWindow() const {
    return _settlingSince && _clock.monotonic() - *_settlingSince < kNetworkSettlingWindow;
}

// --- Screen-on liveness check ---

bool VpnProvider::_screenOnOperationInProgress() const {
    // recovering doesn't count as busy: the screen-on check is also started from that state and
    // must be able to run in it.
    const VpnState state = _status.state();
    return _liveFailoverInFlight || _switchInProgress || _reapplyInFlight || state == VpnState::connecting ||
           state == VpnState::disconnecting;
}

// Two failed probes, with a 2 second pause between them, are needed before the tunnel is torn
// down, because a device that has just woken may fail the first one while the tunnel is sound. One
// pass is enough to leave it standing.
QCoro::Task<void> VpnProvider::_smartReconnectAfterSleep() {
    if (_disposed)
        co_return;
    if (_screenOnOperationInProgress()) {
        _logState(QStringLiteral("screen-on liveness skipped reason=operation_in_progress"));
        co_return;
    }
    const auto life = _life;
    auto reasonText = [this] {
        const auto& reason = _healthProbeState->lastReason;
        return reason && !reason->isEmpty() ? *reason : QStringLiteral("без причины");
    };
    _logState(QStringLiteral("screen-on liveness check"));
    _logTelemetry(QStringLiteral("reconnect.screen_on.probe"));
    bool ok = co_await _confirmConnectionReady(false);
    if (!life->alive || _disposed)
        co_return;
    if (ok) {
        _logState(QStringLiteral("screen-on: tunnel alive — no reconnect"));
        _logTelemetry(QStringLiteral("reconnect.screen_on.alive_skip"));
    } else {
        _diagLog(QStringLiteral("health"),
                 QStringLiteral("проба на разблокировке не прошла (%1) — перепроверяю").arg(reasonText()));
        _logTelemetry(QStringLiteral("reconnect.screen_on.probe_retry"));
        co_await _scheduler.sleep(kScreenOnRecheckPause);
        if (!life->alive || _disposed)
            co_return;
        ok = co_await _confirmConnectionReady(false);
        if (!life->alive || _disposed)
            co_return;
        if (!ok) {
            _logState(QStringLiteral("screen-on: tunnel dead — reconnect"));
            _logTelemetry(QStringLiteral("reconnect.screen_on.dead_reconnect"));
            _diagEvent(QStringLiteral("health"),
                       QStringLiteral("обе пробы не прошли (%1) — полное переподключение").arg(reasonText()));
            co_await _forceReconnectAfterSleep();
            co_return;
        }
        _logState(QStringLiteral("screen-on: tunnel alive on retry — no reconnect"));
        _logTelemetry(QStringLiteral("reconnect.screen_on.alive_on_retry"));
        _diagEvent(QStringLiteral("health"),
                   QStringLiteral("вторая проба прошла — тоннель жив, снос отменён"));
    }
    if (_status.state() == VpnState::connected)
        _startHealthCheckPolling();
}

QCoro::Task<void> VpnProvider::_forceReconnectAfterSleep() {
    if (_disposed)
        co_return;
    // Checked a second time because a switch, failover or connect may have begun while the probes
    // were running; a disconnect here would break it.
    if (_screenOnOperationInProgress()) {
        _logState(QStringLiteral("screen-on reconnect skipped reason=operation_in_progress"));
        co_return;
    }
    const auto life = _life;
    _logState(QStringLiteral("screen-on forced reconnect (post-sleep zombie guard)"));
    _logTelemetry(QStringLiteral("reconnect.screen_on"));
    _messageKey = message_keys::kStatusCheckingConnection;
    _setVpnState(VpnState::recovering);
    co_await disconnect();
    if (!life->alive)
        co_return;
    co_await _scheduler.sleep(kForcedReconnectPause);
    if (life->alive && !_disposed)
        co_await connect();
}

// --- Statistics poll ---

void VpnProvider::_startStatsPolling() {
    // Old samples are dropped with the old timer, so the first tick only sets a baseline and
    // speeds appear from the second one. Latency has no stamp either and is measured on the first
    // tick.
    _cancelTimer(_statsTimer);
    _lastRxBytes.reset();
    _lastTxBytes.reset();
    _lastStatsAt.reset();
    _lastLatencyAt.reset();
    const auto life = _life;
    _statsTimer = _scheduler.periodic(kStatsInterval, [this, life] {
        if (!!life->alive)
            startDetached(_statsTick(), QStringLiteral("stats_tick"));
    });
}

void VpnProvider::_stopStatsPolling(bool clearStatusSpeed) {
    _cancelTimer(_statsTimer);
    _lastRxBytes.reset();
    _lastTxBytes.reset();
    _lastStatsAt.reset();
    _lastLatencyAt.reset();
    if (!clearStatusSpeed)
        return;
    if (_status.downloadKbps() == 0.0 && _status.uploadKbps() == 0.0 && !_status.latencyMs())
        return;
    VpnStatusChanges changes;
    changes.downloadKbps = 0.0;
    changes.uploadKbps = 0.0;
    changes.clearLatency = true;
    _status = _status.copyWith(changes);
    _notify();
}

QCoro::Task<void> VpnProvider::_statsTick() {
    if (_status.state() != VpnState::connected)
        co_return;
    const auto life = _life;
    const auto runtime = _nativeVpn;
    // The timer id serves as the identity of this poll: _cancelTimer empties _statsTimer and a
    // restart stores another id, so a late tick sees the difference.
    const auto poll = _statsTimer;
    // A tick whose poll was stopped or restarted while it waited leaves everything alone.
    auto current = [&] { return life->alive && !_disposed && _statsTimer == poll; };
    try {
        const auto stats = co_await runtime->getStats();
        if (!current())
            co_return;
        const qint64 rx = stats.value(QStringLiteral("rxBytes"), 0);
        const qint64 tx = stats.value(QStringLiteral("txBytes"), 0);
        // Taken right after the counters arrive and before the latency measurement, whose duration
        // would otherwise distort the interval the speed is divided by.
        const Millis now = _clock.monotonic();

        if (!_lastLatencyAt || now - *_lastLatencyAt >= kLatencyInterval) {
            // Stamped before measuring, so a failed or slow measurement also waits out
            // kLatencyInterval instead of repeating on the next tick.
            _lastLatencyAt = now;
            std::optional<int> latency = co_await runtime->measureDelay();
            if (!current())
                co_return;
            if (!latency) {
                // The direct TCP measurement is a fallback for when the runtime gives no delay; if
                // both give none, the previous latency stays in the status.
                latency = co_await _measureLatencyMs();
                if (!current())
                    co_return;
            }
            if (latency && _status.state() == VpnState::connected) {
                VpnStatusChanges changes;
                changes.latencyMs = latency;
                _status = _status.copyWith(changes);
                _notify();
            }
        }

        if (_lastRxBytes && _lastTxBytes && _lastStatsAt && _status.state() == VpnState::connected) {
            const double seconds = double((now - *_lastStatsAt).count()) / 1000.0;
            if (seconds > 0) {
                const qint64 received = std::clamp(rx - *_lastRxBytes, qint64(0), kCounterCeiling);
                const qint64 sent = std::clamp(tx - *_lastTxBytes, qint64(0), kCounterCeiling);
                VpnStatusChanges changes;
                // Bytes to kilobits per second: 250000 bytes in 2 seconds give 250000 * 8 / 2 /
                // 1000 = 1000. Converting to double first keeps the multiplication by 8 clear of
                // integer overflow, which a delta of 2^61 would reach.
                changes.downloadKbps = double(received) * 8 / seconds / 1000;
                changes.uploadKbps = double(sent) * 8 / seconds / 1000;
                _status = _status.copyWith(changes);
                _notify();
            }
        }
        _lastRxBytes = rx;
        _lastTxBytes = tx;
        _lastStatsAt = now;
    } catch (...) {
        // A failing tick leaves the previous samples in place.
    }
}

// Gives nothing without an active endpoint or when its address is empty, so no connection is
// attempted.
QCoro::Task<std::optional<int>> VpnProvider::_measureLatencyMs() {
    const QString host = _activeEndpoint ? _activeEndpoint->serverIp() : QString();
    if (host.isEmpty())
        co_return std::nullopt;
    co_return co_await ServerPingService::measureWith(_tcpConnect, host, kLatencyPort, kLatencyPingLimit,
                                                      kLatencyPingAttempts);
}

// --- Error auto-retry ---

Millis VpnProvider::errorRetryDelayFor(int attempt, double r) {
    // Attempts past the end of the table stay at its last entry, so the fifth and later waits are
    // based on 60 seconds. r shifts the wait: with attempt 1, 10 seconds become 8 at r = 0, 10 at
    // r = 0.5 and close to 12 near r = 1.
    const size_t index = size_t(std::clamp(attempt, 0, int(kErrorRetryBaseSeconds.size()) - 1));
    const double ms = kErrorRetryBaseSeconds[index] * 1000.0 * (0.8 + 0.4 * r);
    return Millis(std::llround(ms));
}

void VpnProvider::_scheduleErrorRetry() {
    _cancelErrorRetryTimer();
    if (_disposed)
        return;
    if (!canConnect()) {
        _errorRetryAttempt = 0;
        return;
    }
    // A failed stop or a late error word after the user's disconnect must not reconnect.
    if (_userDisconnectRequested) {
        _logState(QStringLiteral("error auto-retry skipped reason=user_disconnect"));
        return;
    }
    // The delay uses the count before the increment: the first retry waits about 5 seconds and is
    // logged as attempt 1.
    const Millis delay = errorRetryDelayFor(_errorRetryAttempt, _random());
    ++_errorRetryAttempt;
    const QString seconds = QString::number(double(delay.count()) / 1000.0, 'f', 1);
    _logState(
        QStringLiteral("error auto-retry scheduled in=%1s attempt=%2").arg(seconds).arg(_errorRetryAttempt));
    _logTelemetry(QStringLiteral("reconnect.error_retry.scheduled delay_s=") + seconds);
    const auto life = _life;
    _errorRetryPending = true;
    _errorRetryTimer = _scheduler.singleShot(delay, [this, life] {
        if (!life->alive)
            return;
        // Cleared before connecting, so a later _cancelErrorRetryTimer doesn't cancel a timer that
        // has already fired, and a new error isn't taken for one with a retry still waiting.
        _errorRetryPending = false;
        startDetached(_fireErrorRetry(), QStringLiteral("error_retry"));
    });
}

QCoro::Task<void> VpnProvider::_fireErrorRetry() {
    if (_disposed || _status.state() != VpnState::error || !canConnect() || _userDisconnectRequested)
        co_return;
    _logState(QStringLiteral("error auto-retry firing attempt=%1").arg(_errorRetryAttempt));
    _logTelemetry(QStringLiteral("reconnect.error_retry.fire attempt=%1").arg(_errorRetryAttempt));
    _connectFromErrorRetry = true;
    co_await connect();
}

// _errorRetryTimer keeps its old id; _errorRetryPending tells whether that id still stands for a
// waiting timer, so both are tested together.
void VpnProvider::_cancelErrorRetryTimer() {
    if (_errorRetryTimer && _errorRetryPending)
        _scheduler.cancel(*_errorRetryTimer);
    _errorRetryPending = false;
}

void VpnProvider::_cancelErrorRetry() {
    _cancelErrorRetryTimer();
    _errorRetryAttempt = 0;
}

void VpnProvider::_cancelTimer(std::optional<Scheduler::TimerId>& timer) {
    if (timer)
        _scheduler.cancel(*timer);
    timer.reset();
}

void VpnProvider::_setLoading(bool loading) {
    if (_disposed)
        return;
    _isLoading = loading;
    _notify();
}

// --- Disposal ---

void VpnProvider::dispose() {
    if (_disposed)
        return;
    // Set first, so whatever the cleanup below triggers can no longer publish a state through
    // _setVpnState. _life isn't touched here: disposed and destroyed are separate conditions,
    // which is why the coroutines test both.
    _disposed = true;
    ++_switchGeneration;
    _cancelTimer(_watchdogTimer);
    _cancelTimer(_overallConnectTimer);
    _cancelErrorRetryTimer();
    _stopLiveHealth();
    _healthDecisionEngine.resetSession();
    _cancelTimer(_statsTimer);
    QObject::disconnect(_statusSubscription);
    _notifierDisposed = true;
}

// --- Summary ---

QString VpnProvider::diagnosticStateSummary() const {
    QString text;
    text += QStringLiteral("состояние: ") + vpnStateName(_status.state()) + QLatin1Char('\n');
    text += QStringLiteral("последняя ошибка: ") + _messageKey.value_or(QStringLiteral("нет")) +
            QLatin1Char('\n');
    text += QStringLiteral("профиль: %1, транспортов %2 из %3, выбран %4")
                .arg(_profile ? QStringLiteral("загружен") : QStringLiteral("не загружен"))
                .arg(_enabledEndpoints().size())
                .arg(endpoints().size())
                .arg(_selectedProtocol) +
            QLatin1Char('\n');
    // Removes the final line break, so the caller can place the text without a blank line after
    // it; isEmpty guards back() on an empty string.
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}

// --- Log lines ---

void VpnProvider::_logAndroidVisible(const char* tag, const QString& text) const {
    _logs.console(tag, text);
}
void VpnProvider::_logState(const QString& text) const {
    _logAndroidVisible("TAVRIN_STATE", text);
}
void VpnProvider::_logHealth(const QString& text) const {
    _logAndroidVisible("TAVRIN_HEALTH", text);
}
void VpnProvider::_logEndpoint(const QString& text) const {
    _logAndroidVisible("TAVRIN_ENDPOINT", text);
}
void VpnProvider::_logConfig(const QString& text) const {
    _logAndroidVisible("TAVRIN_CONFIG", text);
}
void VpnProvider::_logIpify(const QString& text) const {
    _logAndroidVisible("TAVRIN_IPIFY", text);
}
void VpnProvider::_logTelemetry(const QString& text) const {
    _logAndroidVisible("TAVRIN_TELEMETRY", text);
}
void VpnProvider::_logFailover(const QString& text) const {
    _logAndroidVisible("TAVRIN_FAILOVER", text);
}
void VpnProvider::_logAuth(const QString& text) const {
    _logAndroidVisible("TAVRIN_AUTH", text);
}
// Goes to two places: an event in the diagnostic log and a console line; the other tagged helpers
// write only the console line.
void VpnProvider::_logNode(const QString& text) const {
    _diagEvent(QStringLiteral("node"), text);
    _logAndroidVisible("TAVRIN_NODE", text);
}
void VpnProvider::_diagLog(const QString& tag, const QString& text) const {
    _logs.log(tag, text);
}
void VpnProvider::_diagEvent(const QString& tag, const QString& text) const {
    _logs.event(tag, text);
}

} // namespace tavrin
