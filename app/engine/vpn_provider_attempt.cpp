// One attempt: one endpoint handed to the runtime with its budget and exit policy, the watchdog that
// confirms it through the readiness check, what a confirmed connect stores, and the stop-and-wait.

#include "base/async.h"
#include "base/scope_exit.h"
#include "engine/endpoint_order.h"
#include "engine/vpn_provider.h"
#include "models/message_keys.h"
#include "runtime/exit_policy.h"

#include <QUrl>
#include <QUrlQuery>

namespace tavrin {

namespace {

// Exit readiness budgets handed to the runtime through _startBudgetFor. A node gets 6 s until a
// path on it has been tried for real, and 3 s after that, so repeats on the same node give up
// sooner.
constexpr Millis kFirstAttemptExitBudget{6000};
constexpr Millis kRepeatAttemptExitBudget{3000};
// Used by _stopVpnAndWait: a tunnel that still runs is asked about again after 100 ms, and once it
// has stopped another 250 ms pass before the caller is told, so a start that follows does not come
// right on top of the stop.
constexpr Millis kStopPoll{100};
constexpr Millis kStopSettle{250};

// Soft reasons leave an attempt undecided, so the watchdog goes on to its tick limit. A missing or
// empty reason is soft too; only a named reason outside this list ends the attempt at once.
bool isSoftReason(const std::optional<QString>& reason) {
    static const QStringList soft = {QStringLiteral("probe_in_flight"), QStringLiteral("stale_probe"),
                                     QStringLiteral("native_not_running"),
                                     QStringLiteral("native_proxy_timeout"), QStringLiteral("http_timeout")};
    return !reason || reason->isEmpty() || soft.contains(*reason);
}

} // namespace

// Returns once the native start has answered, not once the connection is confirmed: on success the
// state is still connecting and the watchdog decides the rest. The episode is taken by value
// because the coroutine needs it after its waits.
QCoro::Task<void> VpnProvider::_connectEndpointAt(int index, ConnectEpisode episode,
                                                  std::optional<QString> statusMessageKey) {
    if (_signedOutSince(episode, QStringLiteral("endpoint")))
        co_return;
    // The list is built afresh, so an index chosen earlier may no longer fit. With two endpoints
    // left, index 2 ends in the error state instead of reading past the end.
    const QList<VpnEndpoint> list = _enabledEndpoints();
    if (index < 0 || index >= list.size()) {
        _tryingEndpoint.reset();
        _messageKey = message_keys::kErrorConnectionNotEstablished;
        _setVpnState(VpnState::error);
        co_return;
    }
    const VpnEndpoint endpoint = list[index];
    const QString label = endpointOrder::endpointLabel(&endpoint);
    _currentEndpointIndex = index;
    _tryingEndpoint = endpoint;
    _anchorEndpoint = endpoint;
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): read after a throw the analyzer does not follow
    const int attempt = ++_attemptSerial;
    _nodeBook->clearManualFresh(endpoint.serverIp());
    _logEndpoint(QStringLiteral("selected endpoint=%1 index=%2/%3").arg(label).arg(index).arg(list.size()));
    _messageKey = statusMessageKey;
    _setVpnState(VpnState::connecting);

    // The endpoint's own link wins. The profile's link is used only when the endpoint has none and
    // a profile is loaded.
    const QString link =
        endpoint.configLink().isEmpty() && _profile ? _profile->vlessLink() : endpoint.configLink();
    // Kept as locals so that, after a wait, the alive flag can be read without touching this
    // object, which may be gone by then.
    const auto life = _life;
    const auto runtime = _nativeVpn;
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): read after a throw the analyzer does not follow
    int serial = _startSerial;
    bool threw = false;
    try {
        _logConfigLink(endpoint, link);
        // Published before startVpn, so the runtime already holds this endpoint's exit addresses
        // when the start begins.
        _publishExitPolicyFor(endpoint);
        const Millis started = _clock.monotonic();
        // Numbers this start just before it is made. _abandonIfSessionChanged compares the number
        // later and stops the tunnel only if no newer start has been issued since.
        serial = ++_startSerial;
        const bool ok = co_await runtime->startVpn(link, _startBudgetFor(endpoint));
        if (!life->alive)
            co_return;
        // Taken before the abandon check, which may itself wait for a stop, so the logged figure
        // covers startVpn alone.
        const qint64 ms = (_clock.monotonic() - started).count();
        // Asked before the result is looked at: a start that ends after a disconnect or a sign-out
        // must neither arm the watchdog nor begin a failover, whatever it returned.
        if (co_await _abandonIfSessionChanged(episode, QStringLiteral("connect_start"), serial))
            co_return;
        if (!life->alive)
            co_return;
        _markConnectTiming(QStringLiteral("tunnel_start"),
                           QStringLiteral("endpoint=%1 result=%2").arg(label, boolText(ok)));
        _logState(QStringLiteral("native start result=%1 endpoint=%2").arg(boolText(ok), label));
        _logTelemetry(
            QStringLiteral("perf native_start_ms=%1 endpoint=%2 result=%3").arg(ms).arg(label, boolText(ok)));
        // A refused start moves on without the watchdog. The episode goes along, so the failover
        // stays tied to the connect that began it. This call is still inside the try, so its
        // exceptions reach the handler below as well.
        if (!ok) {
            const QString reason = _nativeStartFailureReason();
            _logFailover(QStringLiteral("failover starts reason=") + reason);
            co_await _tryNextEndpoint(message_keys::kErrorVpnStartFailed, reason,
                                      FailoverOptions::in(episode));
            co_return;
        }
        _armConnectWatchdog();
        co_return;
    } catch (...) {
        // Handled below, outside the handler: a coroutine cannot await inside one.
        threw = true;
    }
    // If the exception came out of the failover after it had begun another attempt, _attemptSerial
    // has moved on and this older attempt must not start a second failover beside it.
    if (!threw || !life->alive || _attemptSerial != attempt)
        co_return;
    if (co_await _abandonIfSessionChanged(episode, QStringLiteral("connect_threw"), serial))
        co_return;
    if (!life->alive)
        co_return;
    _logFailover(QStringLiteral("failover starts reason=native_start_threw"));
    co_await _tryNextEndpoint(message_keys::kErrorVpnConnectionFailed, QStringLiteral("native_start_threw"),
                              FailoverOptions::in(episode));
}

// Gives the new attempt its own tick count, its own single deferral and a free busy flag, so a
// tick of an earlier attempt that is still waiting cannot hold this one up.
void VpnProvider::_armConnectWatchdog() {
    _healthProbeState->markTunnelStart();
    _watchdogTicks = 0;
    _watchdogDeferred = false;
    _watchdogTickBusy.reset();
    _cancelTimer(_watchdogTimer);
    const auto weak = _life;
    _watchdogTimer = _scheduler.periodic(kWatchdogInterval, [this, weak] {
        if (!!weak->alive)
            startDetached(_pollConnectingEndpointOnce(), QStringLiteral("connect_watchdog"));
    });
    // The first poll runs at once, so tick 1 is counted before an interval has passed. An attempt
    // with a limit of one tick can therefore be decided by this very poll.
    startDetached(_pollConnectingEndpointOnce(), QStringLiteral("connect_watchdog"));
}

// One tick of the watchdog. It ends in a confirmation, a failover, a given-up manual switch or
// nothing; in the last case the periodic timer brings the next tick.
QCoro::Task<void> VpnProvider::_pollConnectingEndpointOnce() {
    // Timer calls that arrive while a tick is waiting leave before the counter, so the limit
    // counts polls that ran and not intervals that passed.
    if (_watchdogTickBusy)
        co_return;
    const int attempt = _attemptSerial;
    _watchdogTickBusy = attempt;
    const auto life = _life;
    // Held on every way out until what the tick awaits (the confirmation, the failover, the manual
    // switch's give-up) has ended, so the "connected" word's handler defers meanwhile. The flag belongs
    // to this tick's attempt: an old tick never clears a newer one's.
    const ScopeExit release([this, life, attempt] {
        if (life->alive && _watchdogTickBusy == attempt)
            _watchdogTickBusy.reset();
    });
    // The release guard is already in place, so leaving here frees the busy flag too.
    if (_userDisconnectRequested || _status.state() != VpnState::connecting) {
        _cancelTimer(_watchdogTimer);
        co_return;
    }
    ++_watchdogTicks;
    // Generation, endpoint and attempt number are noted before the first wait; stale() compares
    // them with the members afterwards.
    const int generation = _switchGeneration;
    const std::optional<VpnEndpoint> tried = _tryingEndpoint;
    const QString label = endpointOrder::endpointLabel(tried);
    // After every wait: still this attempt, on the same endpoint, still connecting.
    auto stale = [&] {
        // Must come first, since the checks after it read members of this object.
        if (!life->alive)
            return true;
        // The timer is cancelled only if it still belongs to this attempt. With a newer attempt,
        // _watchdogTimer is already that attempt's timer and has to go on.
        if (_status.state() != VpnState::connecting) {
            if (_attemptSerial == attempt)
                _cancelTimer(_watchdogTimer);
            return true;
        }
        // Endpoints are compared by id, and a missing one counts as an empty id, so a trying
        // endpoint that was reset during the wait also reads as moved.
        const bool moved =
            _switchGeneration != generation || _attemptSerial != attempt ||
            (_tryingEndpoint ? _tryingEndpoint->id() : QString()) != (tried ? tried->id() : QString());
        if (moved)
            _logHealth(QStringLiteral("connect poll stale ignored reason=attempt_changed from=%1 to=%2")
                           .arg(label, endpointOrder::endpointLabel(_tryingEndpoint)));
        return moved;
    };

    bool ok = false;
    // A readiness check that throws counts as not ready. The tick then goes on to judge lastReason
    // and the tick limit as after a plain false.
    try {
        ok = co_await _confirmConnectionReady(true);
    } catch (...) {
        ok = false;
    }
    // Stands before the use of ok, because a good answer for an endpoint since replaced would
    // otherwise confirm the endpoint being tried now.
    if (stale())
        co_return;
    if (ok) {
        co_await _confirmConnectedEndpoint();
        co_return;
    }
    // A hard reason does not wait for the tick limit. A manual switch gives up here with that
    // reason, while an ordinary connect goes on to the next endpoint.
    if (_shouldFailConnectingEndpointImmediately()) {
        const QString reason = _healthProbeState->lastReason.value_or(QStringLiteral("health_hard_failure"));
        if (_switchInProgress) {
            co_await _failManualSwitchWithoutRestore(message_keys::kErrorConnectionNotEstablished, reason);
            co_return;
        }
        _logFailover(QStringLiteral("failover starts reason=health_hard_failure detail=%1 endpoint=%2")
                         .arg(_healthProbeState->lastReason.value_or(QStringLiteral("-")), label));
        co_await _tryNextEndpoint(message_keys::kErrorConnectionNotEstablished, reason);
        co_return;
    }
    // With a limit of 3, ticks 1 and 2 that fail softly simply end and tick 3 decides; with a
    // limit of 1 the first soft failure decides.
    if (_watchdogTicks >= _maxWatchdogTicksFor(tried)) {
        // A probe still in flight at the limit earns one more tick, once per arming. With a limit
        // of 3, tick 3 is deferred and tick 4 decides even if a probe is in flight again.
        if (_healthProbeState->inFlight && !_watchdogDeferred) {
            _watchdogDeferred = true;
            _logHealth(QStringLiteral("health-timeout deferred reason=probe_in_flight ticks=%1 endpoint=%2")
                           .arg(_watchdogTicks)
                           .arg(label));
            co_return;
        }
        if (_switchInProgress) {
            _logEndpoint(QStringLiteral("manual switch failed reason=health_timeout endpoint=") + label);
            co_await _failManualSwitchWithoutRestore(message_keys::kErrorConnectionNotEstablished,
                                                     QStringLiteral("health_timeout"));
            co_return;
        }
        // The answer does not save the attempt: both branches go to the next endpoint, and it only
        // chooses the log lines and the recorded reason. Since this is a further wait, stale() is
        // asked again.
        const bool running = co_await _safeIsRunning();
        if (stale())
            co_return;
        if (running) {
            _logState(QStringLiteral(
                          "connect confirm: probe timeout in foreground — not trusting native endpoint=") +
                      label);
            _logTelemetry(QStringLiteral("connect.confirm.foreground_timeout_failover"));
            _logFailover(QStringLiteral("failover starts reason=initial_health_timeout ticks=%1 endpoint=%2")
                             .arg(_watchdogTicks)
                             .arg(label));
            co_await _tryNextEndpoint(message_keys::kErrorConnectionNotEstablished, _healthTimeoutReason());
            co_return;
        }
        _logFailover(QStringLiteral("failover starts reason=initial_health_timeout ticks=%1 endpoint=%2")
                         .arg(_watchdogTicks)
                         .arg(label));
        co_await _tryNextEndpoint(message_keys::kErrorConnectionNotEstablished,
                                  QStringLiteral("native_not_running"));
        co_return;
    }
}

// Turns the endpoint being tried into the active one. The connected state is set near the end, so
// during the wait for the profile promotion the status is not yet connected and a cancelled
// episode can still drop out.
QCoro::Task<void> VpnProvider::_confirmConnectedEndpoint() {
    _cancelTimer(_watchdogTimer);
    // Falls back to the active endpoint when none is being tried. With neither there is nothing to
    // report as connected, and the connect ends in error.
    const std::optional<VpnEndpoint> endpoint = _tryingEndpoint ? _tryingEndpoint : _activeEndpoint;
    _activeEndpoint = endpoint;
    if (!endpoint) {
        _tryingEndpoint.reset();
        _failoverInProgress = false;
        _messageKey = message_keys::kErrorConnectionNotEstablished;
        _logHealth(QStringLiteral("health-check failed reason=missing_confirmed_endpoint"));
        _setVpnState(VpnState::error);
        co_return;
    }
    _tryingEndpoint.reset();
    _liveFailureCount = 0;
    _messageKey.reset();
    // Read before _clearEpisodeFailures, which resets both manual start fields; the comparison
    // with the confirmed node further down needs the value.
    const std::optional<QString> manualNode =
        _manualStartNodeTouched ? _manualStartNode : std::optional<QString>();
    _clearEpisodeFailures();
    // Taken just before the wait, so a disconnect, a newer connect or a sign-out that happens
    // during the promotion is noticed after it.
    const ConnectEpisode episode = _currentEpisode();
    const auto life = _life;
    co_await _promotePendingProfileCandidate();
    if (!life->alive || _disposed)
        co_return;
    if (_signedOutSince(episode, QStringLiteral("confirm_connected")))
        co_return;
    // The flag is cleared but its old value kept, because the timing and health lines tell a
    // failover from a first-choice success.
    const bool wasFailover = std::exchange(_failoverInProgress, false);
    _switchInProgress = false;
    _switchStopPhase = false;
    _switchOrigin.reset();
    const QString label = endpointOrder::endpointLabel(_activeEndpoint);
    _endConnectTiming(QStringLiteral("connected"),
                      QStringLiteral("endpoint=%1 failover=%2").arg(label, boolText(wasFailover)));
    _logHealth((wasFailover ? QStringLiteral("failover success") : QStringLiteral("connection confirmed")) +
               QStringLiteral(" active endpoint=") + label);
    const VpnEndpoint active = *_activeEndpoint;
    // Reached only past the episode check, so a confirmation cancelled during the promotion does
    // not record its endpoint here or in the memories below.
    _saveLastConfirmedEndpoint(active);
    _confirmedEndpointByNode.insert(active.serverIp(), active.id());
    _rememberedTransports.remember(active);
    _rememberLastWorkingNode(active);
    // The connect began from a manually picked node but was confirmed on another one, so the old
    // pick is let go.
    if (manualNode && *manualNode != active.serverIp())
        _clearManualSelectionAfterFailover(active.serverIp(), *manualNode);
    _setVpnState(VpnState::connected);
    _startStatsPolling();
    _startHealthCheckPolling();
}

// True means the runtime was seen as not running. False covers a vanished engine, a changed switch
// generation and the time limit alike. An exception from stopVpn passes on to the caller.
QCoro::Task<bool> VpnProvider::_stopVpnAndWait(QString reason, std::optional<int> generation) {
    const auto life = _life;
    const auto runtime = _nativeVpn;
    _logState(QStringLiteral("stopping VPN reason=") + reason);
    co_await runtime->stopVpn();
    if (!life->alive)
        co_return false;
    // The limit starts after stopVpn has returned, so the time that call took is not counted
    // against the wait.
    const Millis until = _clock.monotonic() + kStopWaitLimit;
    while (_clock.monotonic() < until) {
        // A caller that passes a generation gives up once another switch or a disconnect has
        // raised it; without one, only the time limit ends the wait early. Looked at once per
        // round, before the runtime is asked.
        if (generation && _switchGeneration != *generation) {
            _logState(QStringLiteral("stop wait cancelled reason=") + reason);
            co_return false;
        }
        const bool running = co_await _safeIsRunning();
        if (!life->alive)
            co_return false;
        if (!running) {
            _logTelemetry(QStringLiteral("switch.old_tunnel_stopped reason=") + reason);
            // This object can go away during the pause, so callers check their own alive flag
            // before they touch a member.
            co_await _scheduler.sleep(kStopSettle);
            co_return true;
        }
        co_await _scheduler.sleep(kStopPoll);
        if (!life->alive)
            co_return false;
    }
    _logState(QStringLiteral("stop wait timeout reason=") + reason);
    co_return false;
}

// A query that throws reads as not running. For _stopVpnAndWait that ends the wait as stopped, and
// for the watchdog it selects the reason native_not_running.
QCoro::Task<bool> VpnProvider::_safeIsRunning() {
    const auto runtime = _nativeVpn;
    try {
        co_return co_await runtime->isRunning();
    } catch (...) {
        co_return false;
    }
}

VpnStartBudget VpnProvider::_startBudgetFor(const VpnEndpoint& endpoint) const {
    VpnStartBudget budget;
    budget.exitReadiness =
        _isFirstAttemptOnNode(endpoint) ? kFirstAttemptExitBudget : kRepeatAttemptExitBudget;
    budget.firstPathInEpisode = _isFirstPathInEpisode();
    return budget;
}

// Paths start with the node and a bar. The bar belongs to the prefix so that node n1 does not
// match a path of node n12. Paths skipped by the probe were never really tried and do not count;
// no endpoint counts as a first attempt.
bool VpnProvider::_isFirstAttemptOnNode(const std::optional<VpnEndpoint>& endpoint) const {
    if (!endpoint)
        return true;
    const QString prefix = endpoint->serverIp() + QLatin1Char('|');
    for (const QString& path : _triedPaths)
        if (path.startsWith(prefix) && !_probeSkippedPaths.contains(path))
            return false;
    return true;
}

// The same rule over all nodes. After a real try on node A this is false, while
// _isFirstAttemptOnNode is still true for node B, so B keeps the longer budget.
bool VpnProvider::_isFirstPathInEpisode() const {
    for (const QString& path : _triedPaths)
        if (!_probeSkippedPaths.contains(path))
            return false;
    return true;
}

// Builds two lists: the addresses the health check accepts, and a wider one that adds the
// profile's or built-in addresses and the endpoint's own server.
void VpnProvider::_publishExitPolicyFor(const VpnEndpoint& endpoint) {
    const QStringList health = allowedExitIpsForHealthCheck(&endpoint, _profile ? &*_profile : nullptr);
    // A profile whose list is present but empty counts as having none, so the built-in addresses
    // are used and the log names the fallback.
    const bool fromProfile = _profile && _profile->allowedExitIps() && !_profile->allowedExitIps()->isEmpty();
    QStringList nodes;
    // Keeps the first appearance and drops repeats. Profile list A, B, health list B, C and server
    // A give nodes A, B, C, logged as health=2 nodes=3.
    auto add = [&](const QString& address) {
        if (!nodes.contains(address))
            nodes << address;
    };
    for (const QString& a : fromProfile ? *_profile->allowedExitIps() : ExitPolicy::builtInAddresses())
        add(a);
    for (const QString& a : health)
        add(a);
    add(endpoint.serverIp());
    _nativeVpn->updateExitPolicy(health, nodes);
    _logEndpoint(QStringLiteral("exit policy published health=%1 nodes=%2 source=%3")
                     .arg(health.size())
                     .arg(nodes.size())
                     .arg(fromProfile ? QStringLiteral("profile") : QStringLiteral("fallback_const")));
}

// Describes the link without its credentials: user info, keys, short ids and obfs passwords appear
// only as yes or no. Keep it so when adding a field, since the line goes to the log.
void VpnProvider::_logConfigLink(const VpnEndpoint& endpoint, const QString& link) const {
    // A link that strict parsing rejects leaves the query empty, so its fields show a dash and its
    // flags false; the endpoint label still tells which one it was.
    const QUrl url(link.trimmed(), QUrl::StrictMode);
    const bool parsed = url.isValid() && !link.trimmed().isEmpty();
    const QUrlQuery query(parsed ? url : QUrl());
    // The first name that is present wins, even with an empty value: a link with an empty sni and
    // a filled serverName shows an empty sni.
    auto first = [&](std::initializer_list<const char*> names) -> QString {
        for (const char* name : names)
            if (query.hasQueryItem(QLatin1String(name)))
                return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded);
        return QStringLiteral("-");
    };
    // needValue sets how strict the test is: an obfs password must be non-empty to count, while a
    // key or short id counts once its name appears.
    auto present = [&](std::initializer_list<const char*> names, bool needValue) {
        for (const char* name : names)
            if (query.hasQueryItem(QLatin1String(name)) &&
                (!needValue || !query.queryItemValue(QLatin1String(name)).isEmpty()))
                return true;
        return false;
    };
    auto orDash = [](const QString& text) { return text.isEmpty() ? QStringLiteral("-") : text; };
    // QUrl gives -1 when the link names no port, which is shown as a dash.
    const QString port = parsed && url.port() >= 0 ? QString::number(url.port()) : QStringLiteral("-");
    // The values go in through one arg() call with many arguments, which replaces the markers in a
    // single pass. With chained calls, a percent sign and digit inside a host or SNI could be
    // taken for a later marker.
    _logConfig(
        QStringLiteral("outbound endpoint=%1 scheme=%2 host=%3 port=%4 security=%5 sni=%6 flow=%7 fp=%8 "
                       "alpn=%9")
            .arg(endpointOrder::endpointLabel(&endpoint), orDash(parsed ? url.scheme() : QString()),
                 orDash(parsed ? url.host() : QString()), port, first({"security"}),
                 first({"sni", "serverName", "server_name", "peer"}), first({"flow"}),
                 first({"fp", "fingerprint"}), first({"alpn"})) +
        QStringLiteral(" obfs_present=%1 has_userinfo=%2 has_pbk=%3 has_sid=%4")
            .arg(boolText(present({"obfs-password", "obfs_password", "obfsPassword"}, true)),
                 boolText(parsed && !url.userInfo().isEmpty()),
                 boolText(present({"pbk", "publicKey", "public_key"}, false)),
                 boolText(present({"sid", "shortId", "short_id"}, false))));
}

// Read right after startVpn returned false, while the snapshot still speaks of that start. Causes
// other than the exit timeout share the general reason.
QString VpnProvider::_nativeStartFailureReason() const {
    return _nativeVpn->snapshot().lastStartFailure == VpnStartFailure::exitTimeout
               ? QStringLiteral("native_start_exit_timeout")
               : QStringLiteral("native_start_returned_false");
}

bool VpnProvider::_shouldFailConnectingEndpointImmediately() const {
    return !isSoftReason(_healthProbeState->lastReason);
}

// No reason, or one that only describes the state of the probe itself, is reported as
// http_timeout. Others pass through, so native_proxy_timeout stays as it is.
QString VpnProvider::_healthTimeoutReason() const {
    const auto& reason = _healthProbeState->lastReason;
    if (!reason || *reason == QLatin1String("probe_in_flight") || *reason == QLatin1String("stale_probe"))
        return QStringLiteral("http_timeout");
    return *reason;
}

// Three ticks for a node not yet really tried, or when no endpoint is known; one tick for another
// path on a node that has had its chance.
int VpnProvider::_maxWatchdogTicksFor(const std::optional<VpnEndpoint>& endpoint) const {
    return !endpoint || _isFirstAttemptOnNode(endpoint) ? 3 : 1;
}

// Storing is a best effort: a failure is logged and the connect still ends as connected. The keys
// are written one by one, so a throw at the third leaves the first two new and the rest as they
// were.
void VpnProvider::_saveLastConfirmedEndpoint(const VpnEndpoint& endpoint) {
    try {
        _prefs.setString(QLatin1String(kLastConfirmedIdKey), endpoint.id());
        _prefs.setString(QLatin1String(kLastConfirmedServerKey), endpoint.serverIp());
        _prefs.setString(QLatin1String(kLastConfirmedExitKey),
                         endpoint.expectedExitIp().value_or(endpoint.serverIp()));
        _prefs.setString(QLatin1String(kLastConfirmedProtocolKey), endpoint.protocol());
        _prefs.setString(QLatin1String(kLastConfirmedLocationKey), endpoint.location());
    } catch (...) {
        _logState(QStringLiteral("last_confirmed_endpoint_save_failed"));
    }
}

void VpnProvider::_rememberLastWorkingNode(const VpnEndpoint& endpoint) {
    const QString node = endpoint.serverIp().trimmed();
    if (node.isEmpty())
        return;
    // Stands before the same-node return, so the node book hears of repeated connects too, while
    // the stored setting is written only when the node changes.
    _nodeBook->recordConnected(node);
    if (_lastWorkingNode == node)
        return;
    _lastWorkingNode = node;
    _logNode(QStringLiteral("last_working=") + _nodeLabel(node));
    try {
        _prefs.setString(QLatin1String(kLastWorkingServerKey), node);
    } catch (...) {
        _logState(QStringLiteral("last_working_node_save_failed"));
    }
}

void VpnProvider::_clearManualSelectionAfterFailover(const QString& confirmedNode,
                                                     const QString& manualNode) {
    // The user may have picked another node, or none, since this connect began. Only the pick that
    // the connect started from is cleared.
    if (manualServerIp() != manualNode)
        return;
    _selectedEndpointId.reset();
    _heldSelectionId.reset();
    _logNode(QStringLiteral("manual=cleared node=%1 reason=failover_confirmed_on=%2")
                 .arg(_nodeLabel(manualNode), _nodeLabel(confirmedNode)));
    _forgetSelectedEndpointId();
}

} // namespace tavrin
