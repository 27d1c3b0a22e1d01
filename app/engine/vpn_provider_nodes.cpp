// Which endpoint a connect tries first: the endpoint order by transport, the selected transport, the
// start node and the pre-start probe; and the engine's node operations (whitelist probe, servers-screen
// pings and handshakes, the network key of the node book, the node predicates).

#include "base/async.h"
#include "engine/endpoint_order.h"
#include "engine/vpn_provider.h"
#include "models/message_keys.h"
#include "models/server_catalog.h"
#include "services/region_service.h"

#include <memory>

namespace tavrin {

namespace {

// Narrows the profile's endpoints down to one starting index. Nodes are ranked by catalog order
// and selected transport, predicates built on the node book rule some out, and the chosen node is
// turned into a position in the ordered endpoint list. The pre-start probe writes its results into
// the same book, so they affect the choice only if it runs before the index is computed.
// `_selectedProtocol` steers both halves: in auto mode, confirmed and remembered endpoints may
// override the list order.
constexpr Millis kSelectedTransportRefreshLimit{2000};

bool isAuto(const QString& selection) {
    return selection == QLatin1String(SettingsService::kAutoProtocol);
}

} // namespace

// --- Endpoint order ---

QList<VpnEndpoint> VpnProvider::_rawEnabledEndpoints() const {
    return _profile ? _profile->enabledEndpoints() : QList<VpnEndpoint>{};
}

// Endpoint indexes in the engine are positions in this list, which is rebuilt on each call. They
// hold only while the profile and the selected transport stay the same, so code that waits in
// between should look the endpoint up again by id.
QList<VpnEndpoint> VpnProvider::_enabledEndpoints() const {
    return endpointOrder::orderedEndpointsForProtocol(_rawEnabledEndpoints(), _selectedProtocol);
}

bool VpnProvider::_hasEndpointForTransport(const QString& key) const {
    for (const auto& e : _rawEnabledEndpoints())
        if (endpointOrder::transportKeyFor(e) == key)
            return true;
    return false;
}

QCoro::Task<void> VpnProvider::_loadSelectedProtocol() {
    try {
        // The migration has to come before the read, so that the value read is the migrated one.
        // If either throws, the selection falls back to auto and the loading below still runs.
        _settingsService.migrateProtocolPreferenceOnce();
        _selectedProtocol = endpointOrder::normalizeSelectedProtocol(_settingsService.getSelectedProtocol());
    } catch (...) {
        _selectedProtocol = QLatin1String(SettingsService::kAutoProtocol);
        _logEndpoint(QStringLiteral("selected protocol restore failed"));
    }
    _refreshRegionFlag();
    _refreshWorkingTransportMemory();
    _loadLastWorkingServer();
    co_return;
}

void VpnProvider::_loadLastWorkingServer() {
    try {
        const auto stored = _prefs.getString(QLatin1String(kLastWorkingServerKey));
        // An empty stored value counts as no last working node, so it is not compared with real
        // addresses later.
        _lastWorkingNode = stored && !stored->isEmpty() ? stored : std::nullopt;
    } catch (...) {
        // Left as it was.
    }
}

QCoro::Task<void> VpnProvider::_ensureSelectedProtocolAvailable(bool refreshed) {
    // Copied because the selection may change during the wait; both checks and the log lines then
    // speak of the same transport.
    const QString key = _selectedProtocol;
    if (isAuto(key) || _hasEndpointForTransport(key))
        co_return;
    const auto life = _life;
    // True means the caller has already refreshed the profile, so the function goes straight to
    // the final check and its notice.
    if (!refreshed) {
        _logEndpoint(QStringLiteral("selected transport missing=%1 — forcing profile refresh").arg(key));
        _invalidateConnectConfigCache();
        try {
            // The wait is capped at 2000 ms, so a slow profile refresh cannot hold the connect up
            // for longer.
            co_await withTimeout(_scheduler, refreshVpnConfig(true), kSelectedTransportRefreshLimit);
        } catch (...) {
            // The connect goes on with what the profile offers.
        }
        if (!life->alive)
            co_return;
    }
    if (_hasEndpointForTransport(key)) {
        _logEndpoint(QStringLiteral("selected transport restored=%1").arg(key));
        _logTelemetry(QStringLiteral("connect.selected_transport_restored"));
        co_return;
    }
    // A notice already waiting is kept. `_selectedProtocol` is not changed either, so the user's
    // choice applies again once the profile offers that transport.
    if (!_connectNotice)
        _connectNotice = message_keys::kNoticeProtocolUnavailable;
    _logEndpoint(QStringLiteral("selected transport unavailable=%1 — using cascade").arg(key));
    _logTelemetry(QStringLiteral("connect.selected_transport_unavailable"));
}

// --- Nodes and their predicates ---

QStringList VpnProvider::_nodesByPriority() const {
    const QList<VpnEndpoint> enabled = _rawEnabledEndpoints();
    QStringList nodes;
    for (const auto& entry : ServerCatalog::fromEndpoints(enabled))
        nodes << entry.serverIp();
    if (isAuto(_selectedProtocol))
        return nodes;
    // With a fixed transport, nodes without it are left out, unless that would leave none.
    // Example: of A, B and C only B and C offer it, giving B, C in that order; if none does, all
    // three are returned.
    QStringList offering;
    for (const QString& node : nodes)
        for (const auto& e : enabled)
            if (e.serverIp() == node && endpointOrder::transportKeyFor(e) == _selectedProtocol) {
                offering << node;
                // One match is enough; without the break, a node with two endpoints of this
                // transport would be listed twice.
                break;
            }
    return offering.isEmpty() ? nodes : offering;
}

// Builds a test for nodes with an open breaker. Panic is decided once, here, and yields a test
// that blocks nothing; otherwise the returned function asks the book at each call and so sees
// later changes. It holds the book itself, not the provider.
NodeSelection::NodePredicate VpnProvider::_breakerBlocks(const QStringList& nodes, bool log) {
    const auto book = _nodeBook;
    if (book->breakerPanic(nodes)) {
        if (log)
            _logNode(QStringLiteral("breaker=panic open=%1/%2")
                         .arg(book->openBreakerCount(nodes))
                         .arg(nodes.size()));
        return [](const QString&) { return false; };
    }
    return [book](const QString& node) { return book->isBreakerOpen(node); };
}

// Wider than the breaker test: nodes marked unreachable by ping are avoided too, and that part
// still applies when breaker panic blocks nothing.
NodeSelection::NodePredicate VpnProvider::_automationAvoids(const QStringList& nodes, bool log) {
    const auto book = _nodeBook;
    auto blocks = _breakerBlocks(nodes, log);
    return [book, blocks](const QString& node) { return book->isPingUnreachable(node) || blocks(node); };
}

std::optional<StartNodeChoice> VpnProvider::_startNodeChoice(bool log) {
    const QStringList nodes = _nodesByPriority();
    const auto manual = manualServerIp();
    const bool manualFresh = manual && _nodeBook->isManualFresh(*manual);
    // `log` goes to just one of the two builders, since both evaluate the breakers and the panic
    // line would otherwise be written twice.
    return NodeSelection::chooseStartNode(_breakerBlocks(nodes), _automationAvoids(nodes, log),
                                          _lastWorkingNode, manualFresh, manual, nodes);
}

// Picks the endpoint to use on one node. In auto mode, the first one with the transport remembered
// for this node wins; if nothing is remembered or the node no longer offers it, the list order
// decides. A node without enabled endpoints gives nullopt, which `selectServer` answers with a
// profile refresh.
std::optional<VpnEndpoint> VpnProvider::_preferredEndpointForServer(const QString& node) const {
    QList<VpnEndpoint> candidates;
    for (const auto& e : _enabledEndpoints())
        if (e.serverIp() == node)
            candidates << e;
    if (candidates.isEmpty())
        return std::nullopt;
    if (isAuto(_selectedProtocol))
        if (const auto remembered = _rememberedTransports.forServer(node, _selectedProtocol))
            for (const auto& e : candidates)
                if (endpointOrder::transportKeyFor(e) == *remembered)
                    return e;
    return candidates.first();
}

// Besides returning an index, this sets or clears `_manualStartNode`, so it is not a plain query.
// Zero is also the answer when there is no choice or the node has no endpoint, even for an empty
// list, so the caller must check that the index exists.
int VpnProvider::_initialEndpointIndex() {
    const auto choice = _startNodeChoice(true);
    if (!choice)
        return 0;
    const QString node = choice->nodeIp;
    const bool manual =
        choice->reason == StartNodeReason::manual || choice->reason == StartNodeReason::manualFresh;
    _manualStartNode = manual ? std::optional<QString>(node) : std::nullopt;
    QString line = QStringLiteral("start=%1 reason=%2").arg(_nodeLabel(node), logName(choice->reason));
    if (choice->manualUnreachable)
        line += QStringLiteral(" manual=%1:unreachable").arg(_nodeLabel(manualServerIp()));
    _logNode(line);

    const QList<VpnEndpoint> ordered = _enabledEndpoints();
    auto indexOfId = [&](const QString& id) { return endpointOrder::indexOfId(ordered, id); };
    qsizetype first = -1;
    for (qsizetype i = 0; i < ordered.size(); ++i)
        if (ordered[i].serverIp() == node) {
            first = i;
            break;
        }
    if (first < 0)
        return 0;
    // A fixed transport takes the node's first entry in list order; what was confirmed or
    // remembered is consulted in auto mode only.
    if (!isAuto(_selectedProtocol))
        return int(first);
    // The confirmed id may have left the profile, in which case the search goes on below. Example:
    // the order is A1, A2, B1, the node is A and A2 was confirmed, so the result is 1 instead of
    // A1's 0.
    if (const auto confirmed = _confirmedEndpointByNode.constFind(node);
        confirmed != _confirmedEndpointByNode.cend())
        if (const qsizetype at = indexOfId(*confirmed); at >= 0)
            return int(at);
    const auto preferred = _preferredEndpointForServer(node);
    const qsizetype at = indexOfId(preferred ? preferred->id() : ordered[first].id());
    return at < 0 ? 0 : int(at);
}

QCoro::Task<void> VpnProvider::_probeReachabilityBeforeStart() {
    const QStringList nodes = _nodesByPriority();
    // With a single node there is no choice for a probe to influence, so the start is not delayed.
    if (nodes.size() < 2)
        co_return;
    const auto manual = manualServerIp();
    if (manual && _nodeBook->isManualFresh(*manual))
        co_return;
    const QStringList chain = NodeSelection::candidateChain(_lastWorkingNode, manual, nodes);
    const auto avoided = _automationAvoids(nodes);
    const auto book = _nodeBook;
    const auto lastWorking = _lastWorkingNode;
    // Looks at the first node in the chain that is not avoided: the start is settled if it is
    // reachable or was the last to work. Example: with A then B, an unknown A gives false even if
    // B is reachable, because A comes first. If all are avoided the answer is true, as there is no
    // candidate left to wait for. The book is read at each call, so new results count at once.
    auto decided = [chain, avoided, book, lastWorking] {
        for (const QString& node : chain) {
            if (avoided(node))
                continue;
            return book->stateOf(node) == NodeReachability::reachable || node == lastWorking;
        }
        return true;
    };
    if (decided())
        co_return;
    QStringList targets;
    // The last working node is accepted without a probe, and nodes with a known state need none,
    // so only unknown ones are tried.
    for (const QString& node : chain)
        if (node != lastWorking && book->stateOf(node) == NodeReachability::unknown)
            targets << node;

    const auto life = _life;
    const auto runtime = _nativeVpn;
    const Millis started = _clock.monotonic();
    // Shared with the callback, so a late result has somewhere to go even after this coroutine has
    // ended. The callbacks hold the book and the runtime, not the provider, and do not depend on
    // it being alive.
    auto results = std::make_shared<QHash<QString, bool>>();
    // Named, not temporaries of the co_await expression: GCC 12 may destroy those twice.
    std::function<void(const QString&, bool)> onResult = [results, book](const QString& node, bool ok) {
        results->insert(node, ok);
        book->recordProbe(node, ok);
    };
    NodeReachabilityProbe::Probe probe = [runtime](QString node, Millis limit) {
        return runtime->probeNodeTcp(std::move(node), limit);
    };
    auto waves = NodeReachabilityProbe::run(_scheduler, decided, targets, onResult, probe);
    co_await std::move(waves);
    if (!life->alive)
        co_return;
    QStringList marks;
    for (const QString& node : targets) {
        const auto it = results->constFind(node);
        // A question mark means no result arrived for this target, which is different from a probe
        // that failed.
        const QString mark = it == results->cend() ? QStringLiteral("?")
                             : *it                 ? QStringLiteral("up")
                                                   : QStringLiteral("down");
        marks << _nodeLabel(node) + QLatin1Char(':') + mark;
    }
    _logNode(
        QStringLiteral("probe ms=%1 %2").arg((_clock.monotonic() - started).count()).arg(marks.join(u' ')));
    if (!_disposed)
        _notify();
}

// --- Node operations ---

QCoro::Task<void> VpnProvider::_probeWhitelistMode() {
    const auto life = _life;
    try {
        const WhitelistDetectionResult result = co_await _whitelistDetector.detect();
        if (!life->alive)
            co_return;
        _diagEvent(QStringLiteral("net"), QStringLiteral("whitelist-probe state=%1 white=%2/%3 control=%4/%5")
                                              .arg(whitelistNetworkStateName(result.state))
                                              .arg(result.whiteOk)
                                              .arg(result.whiteTotal)
                                              .arg(result.controlOk)
                                              .arg(result.controlTotal));
        // The state is read after the detection has finished: a tunnel that connected in the
        // meantime makes the notice pointless.
        if (result.state != WhitelistNetworkState::whitelist || _disposed ||
            _status.state() == VpnState::connected)
            co_return;
        // An earlier notice wins, such as the one about an unavailable transport.
        if (!_connectNotice)
            _connectNotice = message_keys::kNoticeWhitelistMode;
        _notify();
    } catch (...) {
        // The exception may arrive after the provider is gone, so it is logged only while it is
        // alive.
        if (life->alive)
            _logState(QStringLiteral("whitelist-probe failed: ") +
                      describeException(std::current_exception()));
    }
}

void VpnProvider::_refreshReachabilityNetwork() {
    // The key is taken from the interfaces as they are at this moment; a later network change is
    // not noticed by this call.
    _nodeBook->setNetwork(WorkingTransportMemory::currentNetworkKey(_interfaces));
}

void VpnProvider::_refreshWorkingTransportMemory() {
    _rememberedTransports.refresh(*_nodeBook);
}

void VpnProvider::_refreshRegionFlag() {
    try {
        _regionIsRussia = RegionService(_prefs).isRussiaRegion();
    } catch (...) {
        // The flag stays as it was.
    }
}

// Gives log lines a catalog label in place of the node's address. The node may be absent, as when
// no server was picked by hand; that case is passed on to the book's labelling.
QString VpnProvider::_nodeLabel(const std::optional<QString>& node) const {
    return NodeReachabilityBook::catalogLabel(serverCatalog(), node);
}

} // namespace tavrin
