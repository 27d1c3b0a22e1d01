// The connect sequence and its episodes: connect, disconnect, the re-apply of settings, the exit
// preparation, the overall time limit and the connect timing lines.

#include "base/async.h"
#include "engine/endpoint_order.h"
#include "engine/vpn_provider.h"
#include "models/message_keys.h"

namespace tavrin {

namespace {} // namespace

// Session and serial together identify one connect sequence. Coroutines carry a copy through their
// waits and compare it with the current values afterwards; a different serial means cancelled or
// replaced, a different session means signed out.
QString VpnProvider::ConnectEpisode::toString() const {
    return QStringLiteral("episode(session=%1, serial=%2)").arg(session).arg(serial);
}

// --- connect ---

QCoro::Task<void> VpnProvider::connect() {
    // Read and cleared in one step, even if this call is then ignored, so one retry mark covers
    // exactly one call. Only a connect that is not a retry sets the retry count back to zero.
    const bool fromRetry = std::exchange(_connectFromErrorRetry, false);
    // A running request blocks another one only within the same session and only until a
    // disconnect is asked for. A connect pressed after a disconnect goes through even if the old
    // sequence is still unwinding.
    if (_connectRequestId && !_userDisconnectRequested && _connectRequestSession == _sessionId) {
        const QString reason = _connectWaitingProfile ? QStringLiteral("already_waiting_profile")
                                                      : QStringLiteral("already_connecting");
        _logState(QStringLiteral("connect ignored reason=") + reason);
        _diagEvent(QStringLiteral("connect"), QStringLiteral("ignored reason=") + reason);
        co_return;
    }
    const int request = ++_connectRequestCounter;
    _connectRequestId = request;
    _connectRequestSession = _sessionId;
    _connectWaitingProfile = false;
    if (!fromRetry)
        _errorRetryAttempt = 0;
    const auto life = _life;
    // Clears only its own request. If request 1 was cancelled and request 2 has started, the id is
    // 2 when request 1 finally ends, and 2 must stay marked as running.
    auto clear = [&] {
        if (life->alive && _connectRequestId == request) {
            _connectRequestId.reset();
            _connectWaitingProfile = false;
        }
    };
    try {
        // Spans the preparation and the native start, but not the watchdog's confirmation, which
        // goes on after this returns.
        co_await _connectOnce();
    } catch (...) {
        clear();
        throw;
    }
    clear();
}

// The refresh is scheduled ahead of connect(): if it is already counted in _refreshesInFlight when
// _connectOnce looks, the connect waits for that load instead of forcing one of its own.
QCoro::Task<void> VpnProvider::connectAtStart() {
    // Not forced: a stored copy answers at once, without the provider.
    if (!_profile && _refreshesInFlight == 0 && _user && !_appExiting && !_disposed)
        _scheduleBackgroundConfigRefresh(false);
    co_await connect();
}

// Prepares the profile, protocol and node choice, then starts the first endpoint. Rejections on
// the way set a message and notify but leave the VPN state alone; disconnect() relies on that when
// it finishes a state left at disconnecting.
QCoro::Task<void> VpnProvider::_connectOnce() {
    if (_appExiting) {
        _logState(QStringLiteral("connect ignored reason=app_exiting"));
        co_return;
    }
    const auto life = _life;
    // The new serial makes copies held by older sequences stale. That is why the disconnect flag
    // can be cleared next without letting a cancelled sequence carry on.
    const ConnectEpisode episode = _beginConnectEpisode();
    _userDisconnectRequested = false;
    _forcedRefreshUsed = false;
    _currentFallbackUsed = false;
    _previousFallbackUsed = false;
    const Millis prepareStart = _clock.monotonic();
    _connectNotice.reset();
    _beginConnectTiming(QStringLiteral("connect"));
    _logState(QStringLiteral("connect requested hasProfile=") + boolText(_profile.has_value()));
    // After every wait: the engine is gone, or the episode moved on.
    auto dropped = [&](const char* stage) {
        return !life->alive || _signedOutSince(episode, QLatin1String(stage));
    };

    _refreshRegionFlag();
    if (dropped("region"))
        co_return;
    // Detached, so the connect does not wait for the whitelist probe.
    if (_regionIsRussia)
        startDetached(_probeWhitelistMode(), QStringLiteral("whitelist_probe"));

    std::optional<RoutingMode> mode;
    // The mode is wanted only for the diagnostic line below, so a failed read must not stop the
    // connect.
    try {
        mode = _settingsService.getRoutingMode();
    } catch (...) {
        mode.reset();
    }
    if (dropped("routing_mode"))
        co_return;
    // Computed anew on each call. It is used before and after the refresh, so comparing the two
    // log lines shows what the refresh changed.
    auto transportList = [this] {
        QStringList keys;
        for (const auto& e : _enabledEndpoints())
            keys << endpointOrder::transportKeyFor(e).value_or(e.protocol());
        return keys.join(u',');
    };
    _diagEvent(QStringLiteral("cfg"),
               QStringLiteral("transports=[%1] selected=%2 fresh=%3 mode=%4")
                   .arg(transportList(), _selectedProtocol, boolText(_hasFreshConnectProfile()),
                        SettingsService::routingModeStoredWord(mode)));

    // Waits only when there is no profile at all. With one in hand the connect goes on, even if a
    // refresh is running.
    if (!_profile && _refreshesInFlight > 0) {
        _logState(QStringLiteral("connect deferred reason=profile_loading"));
        _diagEvent(QStringLiteral("connect"), QStringLiteral("deferred reason=profile_loading"));
        // Changes the reason given to repeated connect presses from already_connecting to
        // already_waiting_profile while the wait lasts.
        _connectWaitingProfile = true;
        const bool inTime = co_await _waitForProfileLoad();
        if (!life->alive)
            co_return;
        _connectWaitingProfile = false;
        if (dropped("profile_wait"))
            co_return;
        _markConnectTiming(
            QStringLiteral("profile_wait"),
            QStringLiteral("loaded=%1 timeout=%2").arg(boolText(_profile.has_value()), boolText(!inTime)));
        // The wait only says whether the load ended in time, so the profile itself decides. A load
        // that ended without one is a failure, one that did not end is a timeout, and a profile
        // that is there anyway lets the connect go on.
        if (!_profile) {
            const QString after =
                inTime ? QStringLiteral("profile_load_failed") : QStringLiteral("profile_load_timeout");
            _messageKey = message_keys::kErrorProfileNotLoaded;
            _configErrorCategory = QStringLiteral("config_refresh_failed");
            _endConnectTiming(QStringLiteral("rejected"),
                              QStringLiteral("reason=profile_not_loaded after=") + after);
            _logState(QStringLiteral("connect rejected reason=profile_not_loaded after=") + after);
            _notify();
            co_return;
        }
        _logState(QStringLiteral("connect resumed reason=profile_loaded"));
        _diagEvent(QStringLiteral("connect"), QStringLiteral("resumed reason=profile_loaded"));
    }

    bool refreshed = false;
    if (_hasFreshConnectProfile()) {
        _markConnectTiming(QStringLiteral("config"), QStringLiteral("source=cache"));
        _logTelemetry(QStringLiteral("perf manifest_fetch_ms=0 source=memory_cache"));
    } else {
        // Three outcomes are told apart below: an exception is a failed refresh, an empty result
        // is one that exceeded kProfileRefreshLimit, and a value is a success.
        const Millis started = _clock.monotonic();
        std::exception_ptr failure;
        std::optional<VpnConfigRefreshResult> result;
        try {
            result = co_await withTimeout(_scheduler, refreshVpnConfig(true), kProfileRefreshLimit);
        } catch (...) {
            failure = std::current_exception();
        }
        // Comes before the failure is examined, so an error from a sequence already cancelled or
        // signed out does not put a message on the screen.
        if (dropped("config"))
            co_return;
        if (failure) {
            // Rethrown only to sort it by type. Anything but an ApiException leaves the flag false
            // and is treated as an ordinary refresh failure.
            bool sessionInvalid = false;
            try {
                std::rethrow_exception(failure);
            } catch (const ApiException& e) {
                sessionInvalid = isConfirmedSessionInvalid(e);
            } catch (...) {
            }
            // A session confirmed as invalid ends the connect even if a cached profile exists;
            // other failures may fall back on that profile.
            if (sessionInvalid) {
                _messageKey = message_keys::kSessionExpired;
                _configErrorCategory = QStringLiteral("session_expired");
                _endConnectTiming(QStringLiteral("config"), QStringLiteral("source=session_expired"));
                _logState(QStringLiteral("connect rejected reason=session_expired"));
                _notify();
                co_return;
            }
            _configErrorCategory = QStringLiteral("config_refresh_failed");
            if (!_profile) {
                _messageKey = message_keys::kErrorProfileNotLoaded;
                _endConnectTiming(QStringLiteral("config"), QStringLiteral("source=error_no_fallback"));
                _logState(QStringLiteral("connect rejected reason=profile_not_loaded"));
                _notify();
                co_return;
            }
            // The connect goes on with the cached profile and a visible warning. The timeout
            // branch below also uses the cached profile, but sets no warning.
            _profileWarningKey = message_keys::kWarningProfileRefreshFailed;
            _markConnectTiming(QStringLiteral("config"), QStringLiteral("source=error_local"));
            _logState(QStringLiteral("profile refresh failed using_cached_profile=true"));
            _notify();
        } else if (!result) {
            if (!_profile) {
                _messageKey = message_keys::kErrorProfileNotLoaded;
                _configErrorCategory = QStringLiteral("config_refresh_failed");
                _endConnectTiming(QStringLiteral("config"), QStringLiteral("source=timeout_no_fallback"));
                _logState(QStringLiteral("connect rejected reason=profile_not_loaded"));
                _notify();
                co_return;
            }
            _markConnectTiming(QStringLiteral("config"), QStringLiteral("source=timeout_local"));
            _logTelemetry(QStringLiteral("perf manifest_fetch_ms=timeout source=cached_profile"));
            _logState(QStringLiteral("connect proceeding on cached profile (config refresh slow)"));
        } else {
            _markConnectTiming(QStringLiteral("config"), QStringLiteral("source=backend"));
            _logTelemetry(
                QStringLiteral("perf manifest_fetch_ms=%1").arg((_clock.monotonic() - started).count()));
            // Set only after a successful fetch in this call, so _ensureSelectedProtocolAvailable
            // can tell newly fetched data from cached data.
            refreshed = true;
        }
    }
    _diagLog(QStringLiteral("cfg"), QStringLiteral("post_refresh transports=[%1]").arg(transportList()));

    // The failure and timeout branches have already rejected a missing profile. This catches a
    // refresh that returned a result yet left no profile behind.
    if (!_profile) {
        _messageKey = message_keys::kErrorProfileNotLoaded;
        _endConnectTiming(QStringLiteral("rejected"), QStringLiteral("reason=profile_not_loaded"));
        _logState(QStringLiteral("connect rejected reason=profile_not_loaded"));
        _notify();
        co_return;
    }

    co_await _loadSelectedProtocol();
    if (dropped("protocol"))
        co_return;
    co_await _ensureSelectedProtocolAvailable(refreshed);
    if (dropped("protocol"))
        co_return;

    // Rejected here because _connectEndpointAt, given an empty list, would put the VPN state into
    // error, while a rejection at this stage leaves the state unchanged.
    if (_enabledEndpoints().isEmpty()) {
        _messageKey = message_keys::kErrorConnectionNotEstablished;
        _endConnectTiming(QStringLiteral("rejected"), QStringLiteral("reason=no_enabled_endpoints"));
        _logEndpoint(QStringLiteral("connect rejected reason=no_enabled_endpoints"));
        _notify();
        co_return;
    }

    // Old tunnel watching and the memory of earlier tries end before the node probe, so the
    // attempt budgets of this connect do not count paths tried in a previous one.
    _stopTunnelWatch();
    _activeEndpoint.reset();
    _clearEpisodeFailures();
    _logEndpoint(QStringLiteral("connect endpoint_count=%1").arg(_enabledEndpoints().size()));

    // A switch of endpoint raises this number without having to begin a new episode, so dropped()
    // alone could miss one made during the probe.
    const int generation = _switchGeneration;
    co_await _probeReachabilityBeforeStart();
    if (dropped("node_probe"))
        co_return;
    _markConnectTiming(QStringLiteral("node_probe"));

    if (_disposed || _switchGeneration != generation) {
        _endConnectTiming(QStringLiteral("rejected"), QStringLiteral("reason=cancelled_during_node_probe"));
        co_return;
    }
    _logTelemetry(
        QStringLiteral("perf connect_prepare_ms=%1").arg((_clock.monotonic() - prepareStart).count()));
    // Armed only now, so the time spent on the profile and the node probe does not count against
    // the overall limit.
    _armOverallConnectTimer(episode);
    co_await _connectEndpointAt(_initialEndpointIndexWithProbe(), episode);
}

// --- Episodes ---

VpnProvider::ConnectEpisode VpnProvider::_beginConnectEpisode() {
    // A begin records the session and raises the serial, so two connects within one session still
    // differ.
    _episodeSession = _sessionId;
    ++_episodeSerial;
    return _currentEpisode();
}

// Nothing is stopped here. Coroutines holding the old serial find out at their next check, so each
// wait in a connect sequence needs such a check after it.
void VpnProvider::_invalidateConnectEpisode(const QString& reason) {
    ++_episodeSerial;
    _logState(
        QStringLiteral("connect episode invalidated reason=%1 serial=%2").arg(reason).arg(_episodeSerial));
}

// True means drop the sequence, for a cancel or disconnect as much as for a sign-out. The serial
// is compared first, so a disconnect, which also raises it, is usually logged as
// episode_cancelled.
bool VpnProvider::_signedOutSince(const ConnectEpisode& episode, const QString& stage) {
    if (episode.serial != _episodeSerial) {
        _logState(QStringLiteral("connect dropped reason=episode_cancelled stage=%1 serial=%2 current=%3")
                      .arg(stage)
                      .arg(episode.serial)
                      .arg(_episodeSerial));
        return true;
    }
    // Needed for an episode copied after the disconnect, as _confirmConnectedEndpoint may do: its
    // serial matches, and only this flag shows that the user has left.
    if (_userDisconnectRequested) {
        _logState(QStringLiteral("connect dropped reason=user_disconnect stage=") + stage);
        return true;
    }
    if (episode.session == _sessionId)
        return false;
    // Timing is closed only for a sign-out. With a changed serial, the running timing may already
    // belong to a newer connect.
    _endConnectTiming(QStringLiteral("rejected"), QStringLiteral("reason=signed_out_during_") + stage);
    _logState(QStringLiteral("connect dropped reason=signed_out stage=") + stage);
    return true;
}

// The counterpart of _signedOutSince for use after a native start: it decides by the same
// conditions but also stops a tunnel that nobody wants any more. On true the caller must leave.
QCoro::Task<bool> VpnProvider::_abandonIfSessionChanged(ConnectEpisode episode, QString stage,
                                                        int startSerial) {
    const auto life = _life;
    const auto runtime = _nativeVpn;
    // Stopping is allowed only for the latest start. If start 4 answers after start 5 was issued,
    // a stop on behalf of 4 would take down the tunnel of 5.
    const bool newest = startSerial == _startSerial;
    if (episode.serial != _episodeSerial || _userDisconnectRequested) {
        _logState(QStringLiteral("connect abandoned reason=episode_cancelled stage=%1 serial=%2 current=%3")
                      .arg(stage)
                      .arg(episode.serial)
                      .arg(_episodeSerial));
        if (newest) {
            // The attempt is given up whether or not the stop works, so the exception ends here.
            // It is logged only if this object still exists, since the stop was a wait.
            try {
                co_await runtime->stopVpn();
            } catch (...) {
                if (life->alive)
                    _logState(QStringLiteral("stopVpn failed reason=user_disconnect_ignored"));
            }
        }
        co_return true;
    }
    if (episode.session == _sessionId)
        co_return false;
    // An older start from another session is dropped without a stop, leaving the tunnel to the
    // newer start.
    if (!newest) {
        _logState(QStringLiteral("connect abandoned reason=session_changed stage=%1 stop=skipped_newer_start")
                      .arg(stage));
        co_return true;
    }
    _logState(QStringLiteral("connect abandoned reason=session_changed stage=") + stage);
    try {
        co_await runtime->stopVpn();
    } catch (...) {
        if (life->alive)
            _logState(QStringLiteral("stopVpn failed reason=session_changed_ignored"));
    }
    co_return true;
}

// Called when a connect starts, is confirmed or is ended by the user. Afterwards each node counts
// as untried, with the long budget and three ticks. Anything needed from the manual start fields
// must be read before this call.
void VpnProvider::_clearEpisodeFailures() {
    _triedPaths.clear();
    _probeSkippedPaths.clear();
    _failureCauses.clear();
    _manualStartNode.reset();
    _manualStartNodeTouched = false;
}

// --- Timing ---

void VpnProvider::_beginConnectTiming(const QString& reason) {
    // Sets the zero point for the stage lines. Durations use the monotonic clock, which a change
    // of the system time does not disturb.
    _connectTiming = _clock.monotonic();
    _connectTimingLastMs = 0;
    const QString age = _profileRefreshedAt
                            ? QStringLiteral("%1ms").arg(_profileRefreshedAt->msecsTo(_clock.now()))
                            : QStringLiteral("none");
    _diagLog(QStringLiteral("timing"),
             QStringLiteral("connect_start +0ms total=0ms reason=%1 state=%2 config_age=%3 protocol=%4")
                 .arg(reason, vpnStateName(_status.state()), age, _selectedProtocol));
}

// Each line gives the time since the previous mark and since the start: marks at 120 ms and 300 ms
// read +120ms total=120ms and then +180ms total=300ms. Without a running timing nothing is
// written.
void VpnProvider::_markConnectTiming(const QString& stage, const QString& detail) {
    if (!_connectTiming)
        return;
    const qint64 total = (_clock.monotonic() - *_connectTiming).count();
    QString line =
        QStringLiteral("%1 +%2ms total=%3ms").arg(stage).arg(total - _connectTimingLastMs).arg(total);
    if (!detail.isEmpty())
        line += QLatin1Char(' ') + detail;
    _diagLog(QStringLiteral("timing"), line);
    _connectTimingLastMs = total;
}

// The diagnostic event goes out even when no timing runs. The last mark has to precede the reset,
// since _markConnectTiming writes nothing once the start time is gone.
void VpnProvider::_endConnectTiming(const QString& stage, const QString& detail) {
    _diagEvent(QStringLiteral("connect"), detail.isEmpty() ? stage : stage + QLatin1Char(' ') + detail);
    _markConnectTiming(stage, detail);
    _connectTiming.reset();
    _connectTimingLastMs = 0;
}

// --- Waiting for a profile ---

QCoro::Task<bool> VpnProvider::_waitForProfileLoad() {
    // True here only says that no load is running; the caller still has to look at the profile.
    if (_refreshesInFlight <= 0)
        co_return true;
    // Created only if absent, so several waiters share one event and a later one does not replace
    // the event an earlier one is waiting on.
    if (!_profileLoadWaiter)
        _profileLoadWaiter = OneShotEvent();
    // Waited on through a local copy, so the member can be reset while this coroutine is
    // suspended.
    const OneShotEvent waiter = *_profileLoadWaiter;
    const auto done = co_await withTimeout(_scheduler, waiter.wait(), kProfileWaitLimit);
    co_return done.has_value();
}

// --- Overall limit ---

void VpnProvider::_armOverallConnectTimer(ConnectEpisode episode) {
    // One limit at a time: a new connect replaces the timer of the previous one.
    _cancelTimer(_overallConnectTimer);
    const auto life = _life;
    // The timer carries the episode it was armed for, so if it fires after a newer connect has
    // begun, _signedOutSince drops it.
    _overallConnectTimer = _scheduler.singleShot(kOverallConnectLimit, [this, life, episode] {
        if (!life->alive)
            return;
        _overallConnectTimer.reset();
        startDetached(_onOverallConnectTimeout(episode), QStringLiteral("overall_connect_timeout"));
    });
}

QCoro::Task<void> VpnProvider::_onOverallConnectTimeout(ConnectEpisode episode) {
    // The limit applies only to a connect still under way. One that has already reached connected
    // or error is left as it is.
    if (_disposed || _status.state() != VpnState::connecting)
        co_return;
    if (_signedOutSince(episode, QStringLiteral("overall_timeout")))
        co_return;
    const auto life = _life;
    _endConnectTiming(QStringLiteral("episode_end"), QStringLiteral("reason=overall_timeout"));
    _logState(QStringLiteral("connect aborted reason=overall_timeout"));
    // Watchdog, endpoint and episode are all ended before the wait below. Otherwise a tick or a
    // late native start could go on to another endpoint while the tunnel is being stopped.
    _cancelTimer(_watchdogTimer);
    _tryingEndpoint.reset();
    _invalidateConnectEpisode(QStringLiteral("overall_timeout"));
    // Read after the invalidation. If episode 7 timed out, the value is 8; a connect pressed
    // during the stop makes it 9, and the timeout must then not overwrite the new state with an
    // error.
    const int serial = _episodeSerial;
    try {
        co_await _stopVpnAndWait(QStringLiteral("overall_connect_timeout"));
    } catch (...) {
        // The timeout ends in error either way.
    }
    if (!life->alive)
        co_return;
    if (_disposed || _episodeSerial != serial) {
        _logState(QStringLiteral("connect timeout result dropped reason=new_episode"));
        co_return;
    }
    _messageKey = message_keys::kErrorConnectionTimeout;
    _setVpnState(VpnState::error);
}

// --- disconnect ---

QCoro::Task<void> VpnProvider::disconnect() {
    const auto life = _life;
    _logState(QStringLiteral("disconnect requested state=") + vpnStateName(_status.state()));
    // The flag, the new serial and the state below are all set before the first wait, so sequences
    // that resume during the stop already see that they are cancelled.
    _userDisconnectRequested = true;
    _invalidateConnectEpisode(QStringLiteral("user_disconnect"));
    _endConnectTiming(QStringLiteral("episode_end"), QStringLiteral("reason=user_disconnect"));
    _clearEpisodeFailures();
    _cancelErrorRetry();
    _anchorEndpoint.reset();
    // Ends a stop wait held by a manual switch and makes a watchdog tick that is still waiting
    // count as stale.
    ++_switchGeneration;
    _stopTunnelWatch();
    _activeEndpoint.reset();
    _tryingEndpoint.reset();
    _failoverInProgress = false;
    _switchInProgress = false;
    _switchStopPhase = false;
    _switchOrigin.reset();
    _setVpnState(VpnState::disconnecting);
    // Taken after the invalidation above, so a later difference means that something newer than
    // this disconnect has happened.
    const int serial = _episodeSerial;
    bool failed = false;
    try {
        // Only an exception counts as a failed disconnect. A wait that merely reaches its limit
        // goes on to the disconnected state.
        co_await _stopVpnAndWait(QStringLiteral("user_disconnect"));
    } catch (...) {
        failed = true;
    }
    if (!life->alive)
        co_return;
    // A connect pressed while the stop ran began a newer episode, which owns the state now; only a
    // state still left at disconnecting (that press was rejected) is ended here.
    if (_episodeSerial != serial) {
        if (_status.state() == VpnState::disconnecting)
            _setVpnState(VpnState::disconnected);
        co_return;
    }
    if (failed) {
        _messageKey = message_keys::kErrorDisconnectFailed;
        _setVpnState(VpnState::error);
        co_return;
    }
    _setVpnState(VpnState::disconnected);
}

// --- Re-apply ---

void VpnProvider::reapplyIfConnected() {
    if (_disposed || _status.state() != VpnState::connected)
        return;
    // Settings changed during a running re-apply are remembered by a flag, so several changes lead
    // to one further round at most.
    if (_reapplyInFlight) {
        _reapplyPending = true;
        return;
    }
    // Each call starts the delay again, so a quick series of changes ends in one reconnect,
    // kReapplyDebounce after the last.
    _cancelTimer(_reapplyTimer);
    const auto life = _life;
    _reapplyTimer = _scheduler.singleShot(kReapplyDebounce, [this, life] {
        if (!life->alive)
            return;
        _reapplyTimer.reset();
        startDetached(_runReapply(), QStringLiteral("reapply"));
    });
    _notify();
}

QCoro::Task<void> VpnProvider::_runReapply() {
    if (_disposed || _reapplyInFlight)
        co_return;
    // Checked again because the connection may have ended during the delay, and a re-apply must
    // not connect a user who has since disconnected.
    if (_status.state() != VpnState::connected) {
        _notify();
        co_return;
    }
    const auto life = _life;
    _reapplyInFlight = true;
    std::exception_ptr failure;
    try {
        _logState(QStringLiteral("reapply settings -> reconnect"));
        co_await disconnect();
        // A pause of 500 ms separates the stop from the new connect. The alive flag is read again
        // after each step, as this object may disappear during any of them.
        if (life->alive)
            co_await _scheduler.sleep(Millis(500));
        if (life->alive && !_disposed)
            co_await connect();
    } catch (...) {
        // Held back until the in-flight flag is released and a pending request is handled. Thrown
        // at once, it would leave the flag set and later re-apply requests would only be noted as
        // pending.
        failure = std::current_exception();
    }
    if (!life->alive)
        co_return;
    _reapplyInFlight = false;
    if (!_disposed) {
        if (std::exchange(_reapplyPending, false))
            reapplyIfConnected();
        else
            _notify();
    }
    if (failure)
        std::rethrow_exception(failure);
}

// --- Exit ---

QCoro::Task<ExitPreparation> VpnProvider::prepareForExit() {
    // Set before anything else, so a connect that arrives during the exit is refused at the top of
    // _connectOnce.
    _appExiting = true;
    _logState(QStringLiteral("app exit requested state=") + vpnStateName(_status.state()));
    // Timers and polling end before the runtime is asked to prepare, so they do not begin new work
    // on it during the exit.
    _cancelTimer(_watchdogTimer);
    _cancelErrorRetry();
    _stopLiveHealth();
    _stopStatsPolling(true);
    // Nothing of this object is used after the wait, so no alive check is needed here.
    const auto runtime = _nativeVpn;
    co_return co_await runtime->prepareForExit();
}

} // namespace tavrin
