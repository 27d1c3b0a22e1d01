// After a failed attempt: what failed and why, breakers for nodes whose every path failed, the next
// path (a half-open node gets one probe path), then the stored profiles, one forced refresh, and the
// error. Every wait is followed by the episode check, so a disconnect or a newer connect ends it.

#include "base/async.h"
#include "engine/endpoint_order.h"
#include "engine/failover_plan.h"
#include "engine/vpn_provider.h"

namespace tavrin {

namespace {

// Wait between stopping the tunnel and retrying the same endpoint while the network settles; the
// state is checked again after it.
constexpr Millis kSettlingPause = std::chrono::seconds(3);
// Printed as the total in "attempt=1/3". The limit itself is the test on _settlingRetriesUsed in
// _retriedWhileNetworkSettles, so the two numbers have to change together.
constexpr int kSettlingRetries = 3;

// Text for the marked= field of the node log. opened and reopened read the same there, and the
// switch has no default, so a compiler can warn when a new outcome is not handled.
QString breakerMark(NodeBreakerOutcome outcome) {
    switch (outcome) {
    case NodeBreakerOutcome::opened:
    case NodeBreakerOutcome::reopened:
        return QStringLiteral("unreachable");
    case NodeBreakerOutcome::skipped:
        return QStringLiteral("skipped");
    case NodeBreakerOutcome::none:
        break;
    }
    return QStringLiteral("no");
}

// A missing profile gives nullopt, so comparing two results also notices a profile that appeared
// or went away, not just one that changed.
std::optional<QString> signatureOf(const std::optional<VpnProfile>& profile) {
    return profile ? std::optional<QString>(profile->signature()) : std::nullopt;
}

} // namespace

// The key under which a path counts as tried. The planner, the failure record and the half-open
// logic all go through it, and _breakerProbeIfDue relies on the key starting with the server IP
// and a '|'.
QString VpnProvider::_pathKey(const VpnEndpoint& endpoint) const {
    return FailoverPlan::pathKey(endpoint, endpointOrder::transportKeyFor(endpoint));
}

// Plain function, not a coroutine: it returns the task of the overload below, which takes its
// parameters by value and so keeps them in its own frame across the waits.
QCoro::Task<void> VpnProvider::_tryNextEndpoint(QString errorKey, QString reason) {
    return _tryNextEndpoint(std::move(errorKey), std::move(reason), FailoverOptions{});
}

// Runs the steps in order and returns as soon as one of them has started an attempt or found the
// episode over. The error state at the bottom is reached only when none of them did.
QCoro::Task<void> VpnProvider::_tryNextEndpoint(QString errorKey, QString reasonIn, FailoverOptions options) {
    // One failover per failed attempt, whoever saw the failure first.
    if (_failedOverAttempt == _attemptSerial)
        co_return;
    // Claimed before the first co_await. If the same attempt is reported again while this call is
    // suspended in a stop or a probe, the second call sees equal serials and returns.
    _failedOverAttempt = _attemptSerial;
    _cancelTimer(_watchdogTimer);
    // Fixed before the first wait, so the later checks compare against the episode that failed and
    // not one that began meanwhile.
    const ConnectEpisode episode = options.episode.value_or(_currentEpisode());
    if (_signedOutSince(episode, QStringLiteral("failover")))
        co_return;
    // Kept in the coroutine frame because the provider may be destroyed during a wait. After each
    // resume it has to be read before any member is touched, which is why dropped tests it first
    // and calls _signedOutSince second.
    const auto life = _life;
    auto dropped = [&](const char* stage) {
        return !life->alive || _signedOutSince(episode, QLatin1String(stage));
    };
    const QString reason = !reasonIn.isEmpty() ? reasonIn : _healthProbeState->lastReason.value_or(QString());
    // Taken now, since later steps replace these members. A live failover clears _tryingEndpoint
    // before it calls here, so in that case the anchor is the path that failed.
    const std::optional<VpnEndpoint> failed = _tryingEndpoint ? _tryingEndpoint : _anchorEndpoint;
    _markConnectTiming(
        QStringLiteral("attempt_failed"),
        QStringLiteral("endpoint=%1 error=%2").arg(endpointOrder::endpointLabel(failed), errorKey));

    // Comes before the path is recorded as tried, so a failure while the network settles does not
    // use the path up. True means the failure has been dealt with, either by a retry or because
    // the state moved on.
    if (co_await _retriedWhileNetworkSettles(episode, options.statusMessageKey))
        co_return;
    if (!life->alive)
        co_return;

    if (failed)
        _rememberedTransports.forgetIfFailed(*failed);
    _invalidateConnectConfigCache();

    // Raised just for the duration of the stop. The catch below falls through, so a failed stop
    // lowers it again as well.
    _stoppingForRetry = true;
    _logState(QStringLiteral("stopping VPN reason=try_next_endpoint error=%1 from=%2")
                  .arg(errorKey, endpointOrder::endpointLabel(_tryingEndpoint)));
    // A stop that throws is logged and the ladder goes on, because the next path is still worth
    // trying.
    try {
        co_await _stopVpnAndWait(QStringLiteral("try_next_endpoint"));
    } catch (...) {
        if (life->alive)
            _logState(QStringLiteral("stopVpn failed reason=try_next_endpoint_ignored"));
    }
    if (!life->alive)
        co_return;
    // Lowered before the episode check: that check may return, and the flag would then stay raised
    // after the stop is over.
    _stoppingForRetry = false;
    if (dropped("failover"))
        co_return;

    // Must precede the planning, which reads _triedPaths; otherwise the path that has just failed
    // could be chosen again.
    if (failed)
        _recordEpisodeFailure(*failed, reason);
    const std::optional<VpnEndpoint> next = co_await _nextEndpointAfterFailure(failed, true);
    if (dropped("failover"))
        co_return;
    if (next) {
        // _connectEndpointAt takes a position, so the id is looked up in the list as it is now,
        // after the waits. If the endpoint is no longer enabled, the ladder moves on to the stored
        // profiles.
        if (const qsizetype at = endpointOrder::indexOfId(_enabledEndpoints(), next->id()); at >= 0) {
            co_await _connectEndpointAt(int(at), episode, options.statusMessageKey);
            co_return;
        }
    }

    if (co_await _tryProfileFallbackAfterFailure(episode, options.statusMessageKey))
        co_return;
    if (!life->alive)
        co_return;

    // The flag is set before the refresh is awaited, so a later failure that finds it set skips
    // this step even if the refresh threw. Live failover passes allowProfileRefresh as false and
    // goes straight to the error.
    if (options.allowProfileRefresh && !_forcedRefreshUsed) {
        _forcedRefreshUsed = true;
        const std::optional<QString> before = signatureOf(_profile);
        bool useful = false;
        try {
            const VpnConfigRefreshResult result = co_await refreshVpnConfig(true, false);
            if (dropped("failover"))
                co_return;
            // The signature is compared too, so a profile that was replaced during the wait counts
            // even when the result does not report a change.
            useful = result.changed || signatureOf(_profile) != before;
        } catch (...) {
            useful = false; // the ladder ends with the error below
        }
        if (dropped("failover"))
            co_return;
        if (useful && !_enabledEndpoints().isEmpty()) {
            _logFailover(QStringLiteral("failover starts reason=profile_refreshed_retry"));
            // The refreshed profile starts with a clean record. Paths whose keys match old ones
            // would otherwise still count as tried and be passed over.
            _clearEpisodeFailures();
            co_await _probeReachabilityBeforeStart();
            if (dropped("failover"))
                co_return;
            co_await _connectEndpointAt(_initialEndpointIndexWithProbe(), episode, options.statusMessageKey);
            co_return;
        }
    }

    // Flags, origin and message are settled first and the state is set last, so whatever reacts to
    // the error state finds no failover or switch in progress.
    _tryingEndpoint.reset();
    _failoverInProgress = false;
    _switchInProgress = false;
    _switchStopPhase = false;
    _switchOrigin.reset();
    _messageKey = errorKey;
    _endConnectTiming(QStringLiteral("episode_end"), QStringLiteral("reason=exhausted error=") + errorKey);
    _logFailover(QStringLiteral("failover failed reason=no_more_endpoints error=") + errorKey);
    _setVpnState(VpnState::error);
}

QCoro::Task<std::optional<VpnEndpoint>>
VpnProvider::_nextEndpointAfterFailure(std::optional<VpnEndpoint> failed, bool reprobe) {
    const auto life = _life;
    // Planned before the breaker is touched, because the plan shows whether the failed node is
    // being left. If the next path is on the same server IP, the node is not judged yet.
    std::optional<VpnEndpoint> next = _planNextEndpoint();
    if (_userDisconnectRequested)
        co_return std::nullopt;
    if (failed && (!next || next->serverIp() != failed->serverIp())) {
        const QString node = failed->serverIp();
        QStringList distinct;
        // Causes are recorded once per failure, so repeats are dropped here in first-seen order:
        // a, b, a becomes "a,b".
        for (const QString& cause : _failureCauses.value(node))
            if (!distinct.contains(cause))
                distinct << cause;
        const QString causes = distinct.isEmpty() ? QStringLiteral("unknown") : distinct.join(u',');
        NodeBreakerOutcome outcome = NodeBreakerOutcome::none;
        // The plan can leave a node that still has untried paths. The breaker is then not told,
        // and the log line says marked=no.
        if (_nodeExhausted(node)) {
            const QList<VpnEndpoint> candidates = _breakerProbeCandidates(node);
            // True when no candidate is UDP or multiplexed, which includes an empty candidate
            // list, since none_of holds for an empty range.
            const bool tcpOnly = std::none_of(candidates.begin(), candidates.end(), [](const VpnEndpoint& e) {
                return FailoverPlan::isUdpEndpoint(e) ||
                       FailoverPlan::isMuxEndpoint(endpointOrder::transportKeyFor(e));
            });
            outcome = _nodeBook->recordConnectFailed(node, causes, _nodesByPriority(), tcpOnly);
            if (outcome != NodeBreakerOutcome::none && _manualStartNode == node)
                _manualStartNodeTouched = true;
        }
        _logNode(QStringLiteral("exhausted=%1 marked=%2 cause=%3")
                     .arg(_nodeLabel(node), breakerMark(outcome), causes));
        // The fresh reachability result may change the order of nodes, so the plan is made again
        // after it. With nothing left to try, the probe would be wasted and is skipped.
        if (reprobe && next) {
            co_await _probeReachabilityBeforeStart();
            if (!life->alive)
                co_return std::nullopt;
            next = _planNextEndpoint();
        }
    }
    if (!next)
        co_return std::nullopt;
    // Applied once, to the path that is really handed out. It marks the node's other paths as
    // tried, so running it on the first plan could use up a node that the second plan does not
    // pick.
    co_return _breakerProbeIfDue(*next);
}

// Chooses from the anchor node, the tried paths, the nodes blocked by breakers, the nodes
// automation avoids and the enabled endpoints. It changes none of these, so it can be called again
// after a probe.
std::optional<VpnEndpoint> VpnProvider::_planNextEndpoint() {
    const std::optional<QString> anchor =
        _anchorEndpoint ? std::optional<QString>(_anchorEndpoint->serverIp()) : std::nullopt;
    const QStringList nodes = _nodesByPriority();
    const QList<VpnEndpoint> endpoints = _enabledEndpoints();
    const std::optional<VpnEndpoint> result =
        FailoverPlan::next(anchor, _triedPaths, _breakerBlocks(nodes), _automationAvoids(nodes), endpoints,
                           [this](const VpnEndpoint& e) { return _pathKey(e); });
    // For the log: "exhausted" without a result, "anchor" when the result stays on the anchor's
    // server IP, and "other_node" otherwise, also when there is no anchor.
    const QString scope = !result                                   ? QStringLiteral("exhausted")
                          : anchor && result->serverIp() == *anchor ? QStringLiteral("anchor")
                                                                    : QStringLiteral("other_node");
    const QString extra = result && _nodeBook->stateOf(result->serverIp()) == NodeReachability::unreachable
                              ? QStringLiteral(" next_node=unreachable")
                              : QString();
    _diagLog(QStringLiteral("failover"),
             QStringLiteral("next=%1 anchor=%2 failed=%3 scope=%4%5")
                 .arg(result ? result->id() : QStringLiteral("-"), _nodeLabel(anchor))
                 .arg(_triedPaths.size())
                 .arg(scope, extra));
    return result;
}

// The path is stored once but a cause is added on every call, so a path that fails twice leaves
// one entry in _triedPaths and two in _failureCauses.
void VpnProvider::_recordEpisodeFailure(const VpnEndpoint& endpoint, const QString& reason) {
    const QString path = _pathKey(endpoint);
    if (!_triedPaths.contains(path))
        _triedPaths << path;
    // A probe still running or stale when the attempt ended is a timeout of the path.
    const bool probeUnfinished =
        reason == QLatin1String("probe_in_flight") || reason == QLatin1String("stale_probe");
    _failureCauses[endpoint.serverIp()]
        << FailoverPlan::failureCauseOf(probeUnfinished ? QStringLiteral("http_timeout") : reason);
}

// Looks at the endpoints enabled now. With two paths on a node and one tried the answer is false;
// a node with no enabled endpoint counts as exhausted.
bool VpnProvider::_nodeExhausted(const QString& node) const {
    for (const VpnEndpoint& e : _enabledEndpoints())
        if (e.serverIp() == node && !_triedPaths.contains(_pathKey(e)))
            return false;
    return true;
}

// Narrows the node's endpoints to the selected protocol. With "auto", or when the node offers
// nothing for that protocol, it returns them all, so the result is empty only if the node has no
// enabled endpoint.
QList<VpnEndpoint> VpnProvider::_breakerProbeCandidates(const QString& node) const {
    QList<VpnEndpoint> all;
    QList<VpnEndpoint> selected;
    for (const VpnEndpoint& e : _enabledEndpoints()) {
        if (e.serverIp() != node)
            continue;
        all << e;
        if (endpointOrder::transportKeyFor(e) == _selectedProtocol)
            selected << e;
    }
    return _selectedProtocol == QLatin1String("auto") || selected.isEmpty() ? all : selected;
}

// Picks by falling preference: the remembered transport if it is UDP or multiplexed, then hy2,
// tuic, anytls, then any remembered transport, then the first candidate. With a plain TCP
// transport remembered and a tuic path but no hy2 available, tuic is chosen.
std::optional<VpnEndpoint> VpnProvider::_breakerProbeEndpoint(const QString& node) const {
    const QList<VpnEndpoint> candidates = _breakerProbeCandidates(node);
    if (candidates.isEmpty())
        return std::nullopt;
    const std::optional<QString> remembered = _rememberedTransports.forServer(node, QStringLiteral("auto"));
    auto firstOf = [&](const std::optional<QString>& key) -> std::optional<VpnEndpoint> {
        if (!key)
            return std::nullopt;
        for (const VpnEndpoint& e : candidates)
            if (endpointOrder::transportKeyFor(e) == *key)
                return e;
        return std::nullopt;
    };
    // A UDP or multiplexed path tells most about a node that dropped TCP paths.
    if (const auto e = firstOf(remembered);
        e &&
        (FailoverPlan::isUdpEndpoint(*e) || FailoverPlan::isMuxEndpoint(endpointOrder::transportKeyFor(*e))))
        return e;
    for (const char* key : {"hy2", "tuic", "anytls"})
        if (const auto e = firstOf(QString::fromLatin1(key)))
            return e;
    if (const auto e = firstOf(remembered))
        return e;
    return candidates.first();
}

// Returns the endpoint unchanged unless the node's breaker is half-open and the episode has no
// tried path on that node. Otherwise it may swap the path and it reserves the rest of the node.
VpnEndpoint VpnProvider::_breakerProbeIfDue(const VpnEndpoint& endpoint) {
    const QString node = endpoint.serverIp();
    const std::optional<NodeBreakerHalfOpenBy> by = _nodeBook->breakerHalfOpenBy(node);
    if (!by)
        return endpoint;
    const QString prefix = node + QLatin1Char('|');
    for (const QString& path : _triedPaths)
        if (path.startsWith(prefix))
            return endpoint;
    // Only a breaker half-opened by a probe lets the probe preference pick the path; in the other
    // case the planned endpoint is kept.
    const VpnEndpoint probe =
        *by == NodeBreakerHalfOpenBy::probe ? _breakerProbeEndpoint(node).value_or(endpoint) : endpoint;
    // The node gets exactly one attempt in this episode: its other paths count as tried.
    for (const VpnEndpoint& e : _enabledEndpoints()) {
        if (e.serverIp() != node || e.id() == probe.id())
            continue;
        const QString path = _pathKey(e);
        if (!_triedPaths.contains(path))
            _triedPaths << path;
        // Remembers which paths were set aside rather than attempted, as _triedPaths alone cannot
        // tell. With three paths, two land in both lists, and one failed attempt on the third
        // makes _nodeExhausted true.
        if (!_probeSkippedPaths.contains(path))
            _probeSkippedPaths << path;
    }
    _logNode(QStringLiteral("breaker=half_open node=%1 probe=%2")
                 .arg(_nodeLabel(node), endpointOrder::transportKeyFor(probe).value_or(probe.protocol())));
    return probe;
}

// The index is returned untouched when it is out of range, as with an empty list. Otherwise the
// half-open rule may replace the endpoint, and the choice is mapped back to its position in the
// same list, or to 0 if it is not there.
int VpnProvider::_initialEndpointIndexWithProbe() {
    const int index = _initialEndpointIndex();
    const QList<VpnEndpoint> ordered = _enabledEndpoints();
    if (index < 0 || index >= ordered.size())
        return index;
    const VpnEndpoint chosen = _breakerProbeIfDue(ordered[index]);
    const qsizetype at = endpointOrder::indexOfId(ordered, chosen.id());
    return at < 0 ? 0 : int(at);
}

// True tells the caller to stop: either an attempt ran on a stored profile or the episode is over.
// Each of the two sources is used once until its flag is cleared.
QCoro::Task<bool> VpnProvider::_tryProfileFallbackAfterFailure(ConnectEpisode episode,
                                                               std::optional<QString> statusMessageKey) {
    const auto life = _life;
    const auto source = _vpnConfigService;
    // Taken before anything is applied, so both stored profiles are compared with the profile that
    // failed, even if the first one was applied and then rejected.
    const std::optional<QString> signature = signatureOf(_profile);
    // Applies a stored profile that differs from the one in use; whether an attempt started on it.
    auto adopt = [&](const std::optional<VpnProfile>& stored, const char* stateLine) -> bool {
        if (!stored || stored->signature() == signature)
            return false;
        _logState(QLatin1String(stateLine));
        _applyVpnProfile(*stored, true);
        // Read after the profile is applied, so the list belongs to the new profile. An empty list
        // makes adopt return false, and the search goes on.
        if (_enabledEndpoints().isEmpty()) {
            _logState(QStringLiteral("profile_candidate_rejected reason=no_enabled_endpoints"));
            return false;
        }
        return true;
    };

    // Applies only while a profile is still pending; the stored current one is then the profile to
    // roll back to.
    if (!_currentFallbackUsed && _pendingProfile) {
        _currentFallbackUsed = true;
        _pendingProfile.reset(); // it failed its check: never promoted
        std::optional<VpnProfile> stored;
        try {
            stored = co_await source->getCurrentValidProfile();
        } catch (...) {
            stored.reset();
        }
        // Returns true although nothing was started, because the provider may be gone and the
        // caller must not go on to the refresh or the error.
        if (!life->alive || _signedOutSince(episode, QStringLiteral("profile_fallback")))
            co_return true;
        if (stored && stored->signature() != signature)
            _logFailover(QStringLiteral("profile_rollback reason=health_check_failed"));
        if (adopt(stored, "profile_fallback_current")) {
            co_await _connectEndpointAt(0, episode, statusMessageKey);
            co_return true;
        }
    }
    // Reached when the current profile was not eligible, could not be read, had the same signature
    // or had no enabled endpoints.
    if (!_previousFallbackUsed) {
        _previousFallbackUsed = true;
        std::optional<VpnProfile> stored;
        try {
            stored = co_await source->getPreviousValidProfile();
        } catch (...) {
            stored.reset();
        }
        if (!life->alive || _signedOutSince(episode, QStringLiteral("profile_fallback")))
            co_return true;
        if (adopt(stored, "profile_fallback_previous")) {
            co_await _connectEndpointAt(0, episode, statusMessageKey);
            co_return true;
        }
    }
    co_return false;
}

// Retries the same endpoint instead of moving on. False hands the failure to the normal ladder;
// true means the caller has nothing left to do.
QCoro::Task<bool> VpnProvider::_retriedWhileNetworkSettles(ConnectEpisode episode,
                                                           std::optional<QString> statusMessageKey) {
    if (!_isWithinNetworkSettlingWindow())
        co_return false;
    // The counter lets values 0, 1 and 2 through, which makes three retries; the fourth failure
    // finds 3 and goes to the ladder.
    if (_settlingRetriesUsed > 2) {
        _logFailover(QStringLiteral("settling retries exhausted used=%1 — продолжаем обычным перебором")
                         .arg(_settlingRetriesUsed));
        co_return false;
    }
    if (_switchInProgress || _status.state() != VpnState::connecting)
        co_return false;
    const auto life = _life;
    const int attempt = ++_settlingRetriesUsed;
    // Generation and index are captured before the waits: the first shows later whether a switch
    // intervened, the second keeps the retry on the same endpoint.
    const int generation = _switchGeneration;
    const int index = _currentEndpointIndex;
    const QString label = endpointOrder::endpointLabel(_tryingEndpoint);
    const QString detail =
        QStringLiteral("attempt=%1/%2 endpoint=%3").arg(attempt).arg(kSettlingRetries).arg(label);
    _markConnectTiming(QStringLiteral("settling_retry"), detail);
    _logFailover(QStringLiteral("retry same endpoint reason=network_settling ") + detail);
    _stoppingForRetry = true;
    try {
        co_await _stopVpnAndWait(QStringLiteral("network_settling_retry"));
    } catch (...) {
        if (life->alive)
            _logState(QStringLiteral("stopVpn failed reason=network_settling_retry_ignored"));
    }
    if (!life->alive)
        co_return true;
    _stoppingForRetry = false;
    co_await _scheduler.sleep(kSettlingPause);
    if (!life->alive)
        co_return true;
    // The stop and the pause leave time for a switch, a state change or a disposal. The retry is
    // then dropped, and true keeps the old failure from continuing down the ladder.
    if (_disposed || _switchGeneration != generation || _status.state() != VpnState::connecting) {
        _logFailover(QStringLiteral("settling retry dropped reason=state_changed"));
        co_return true;
    }
    if (!_signedOutSince(episode, QStringLiteral("settling_retry")))
        co_await _connectEndpointAt(index, episode, statusMessageKey);
    co_return true;
}

} // namespace tavrin
