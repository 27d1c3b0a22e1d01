/*
 * Builds the engine from its bundle of collaborators and answers what the screens read from its
 * current state. Construction wires the runtime's status words and the node book's callbacks into
 * the engine, and destruction disposes first and lowers the liveness token last. The readers
 * derive their answers on each call from the profile, the status, the manual pick and the node
 * book. The few operations that change published state end in one guarded notification.
 */
#include "engine/vpn_provider.h"

#include "engine/endpoint_order.h"
#include "engine/server_ping_service.h"
#include "models/server_catalog.h"

#include <stdexcept>

namespace tavrin {

namespace {

// Runs before any member is built, because the private constructor dereferences the clock,
// scheduler and store without a test. Absent log sinks become empty functions, so callers can
// invoke them unconditionally.
VpnProviderCollaborators checked(VpnProviderCollaborators c) {
    if (!c.runtime || !c.clock || !c.scheduler || !c.preferences || !c.profiles || !c.account ||
        !c.tcpConnect || !c.interfaces || !c.random)
        throw std::invalid_argument("VpnProvider: incomplete collaborators");
    if (!c.logs.console)
        c.logs.console = [](const char*, const QString&) {};
    if (!c.logs.log)
        c.logs.log = [](const QString&, const QString&) {};
    if (!c.logs.event)
        c.logs.event = [](const QString&, const QString&) {};
    if (!c.logs.core)
        c.logs.core = [](const QString&) {};
    return c;
}

// Each closure owns a share of the runtime, so a check still in flight keeps it alive after the
// engine is gone.
ReadinessCheck::Runtime readinessRuntime(std::shared_ptr<VpnRuntimeService> runtime) {
    return {
        [runtime] { return runtime->isRunning(); },
        [runtime] { return runtime->checkPublicIp(); },
    };
}

// Reduces a measured handshake to yes or no: a time of any length counts as reachable, an absent
// one as not.
WhitelistModeDetector::Probe handshakeProbe(VpnProviderCollaborators::TcpConnector connect) {
    return [connect](QString host, int port, Millis limit) -> QCoro::Task<bool> {
        const auto ms = co_await ServerPingService::measureWith(connect, std::move(host), port, limit, 1);
        co_return ms.has_value();
    };
}

} // namespace

VpnProvider::VpnProvider() : VpnProvider(VpnProviderCollaborators::production()) {}

// The trailing 0 picks the private overload; without it this constructor would delegate to itself.
VpnProvider::VpnProvider(VpnProviderCollaborators collaborators, QObject* parent)
    : VpnProvider(checked(std::move(collaborators)), parent, 0) {}

// Members initialise in the header's declaration order, and later ones use earlier ones: the
// readiness check needs the runtime, clock, scheduler, policy and probe state. Keep that order
// when moving fields. Clock, scheduler and preferences are held by reference only, so they must
// outlive the engine.
VpnProvider::VpnProvider(VpnProviderCollaborators c, QObject* parent, int)
    : QObject(parent), _nativeVpn(c.runtime), _clock(*c.clock), _scheduler(*c.scheduler), _random(c.random),
      _prefs(*c.preferences), _vpnConfigService(c.profiles), _authService(c.account),
      _tcpConnect(c.tcpConnect), _interfaces(c.interfaces), _logs(c.logs), _settingsService(_prefs),
      _healthDecisionEngine(_clock, TransportHealthPolicy{}), _healthProbePolicy(HealthProbePolicy{}),
      _healthProbeState(std::make_shared<HealthProbeState>()),
      _readinessCheck(std::make_shared<ReadinessCheck>(*_healthProbeState, readinessRuntime(_nativeVpn),
                                                       _clock, _scheduler, _healthProbePolicy)),
      _whitelistDetector(_scheduler, _clock, handshakeProbe(_tcpConnect)),
      _nodeBook(std::make_shared<NodeReachabilityBook>(_clock)), _manualAttemptGate(_clock),
      _rememberedTransports(_prefs, _clock, _interfaces) {
    // The book outlives nothing of the engine it calls back into: both callbacks check the token.
    const auto life = _life;
    // The token is captured by value, since reading it through a destroyed engine would already be
    // invalid.
    _nodeBook->setNodeLabel(
        [this, life](const QString& node) { return !life->alive ? QStringLiteral("n?") : _nodeLabel(node); });
    _nodeBook->setLog([this, life](const QString& text) {
        if (!!life->alive)
            _logNode(text);
    });
    _statusSubscription = QObject::connect(&_nativeVpn->statusStream(), &RuntimeStatusStream::statusWord,
                                           this, [this](const QString& word) { _onNativeStatus(word); });
}

VpnProvider::~VpnProvider() {
    dispose();
    _life->alive = false;
}

void VpnProvider::_notify() {
    if (!_notifierDisposed)
        emit changed();
}

// --- Published state ---

QList<VpnEndpoint> VpnProvider::endpoints() const {
    return _profile ? _profile->allEndpoints() : QList<VpnEndpoint>{};
}

QList<ServerCatalogEntry> VpnProvider::serverCatalog() const {
    return ServerCatalog::fromEndpoints(_rawEnabledEndpoints());
}

bool VpnProvider::isAuthenticated() const {
    return _authService->user().has_value();
}

// A tunnel being recovered still counts as active, one already disconnecting does not.
bool VpnProvider::isTunnelActiveForQuit() const {
    switch (_status.state()) {
    case VpnState::connecting:
    case VpnState::connected:
    case VpnState::recovering:
        return true;
    case VpnState::disconnected:
    case VpnState::disconnecting:
    case VpnState::error:
        return false;
    }
    return false;
}

// The exchange empties the field as it reads, so a second call returns an empty string.
QString VpnProvider::consumeConnectNotice() {
    return std::exchange(_connectNotice, std::nullopt).value_or(QString());
}

QString VpnProvider::consumeSessionEndedReason() {
    return std::exchange(_sessionEndedReason, std::nullopt).value_or(QString());
}

void VpnProvider::clearError() {
    _messageKey.reset();
    _notify();
}

// --- Selection the screens read ---

std::optional<VpnEndpoint> VpnProvider::selectedEndpoint() {
    const auto ordered = _enabledEndpoints();
    if (ordered.isEmpty())
        return std::nullopt;
    // The choice names a node, not an endpoint. With no choice, or no preferred endpoint on that
    // node, the first in protocol order is used.
    if (const auto choice = _startNodeChoice(false))
        if (auto preferred = _preferredEndpointForServer(choice->nodeIp))
            return preferred;
    return ordered.first();
}

std::optional<VpnEndpoint> VpnProvider::displayEndpointForUi() {
    // Tested first, so the screen keeps the switch's origin while the status passes through other
    // states.
    if (_switchInProgress && _switchOrigin)
        return _switchOrigin;
    if (_status.state() == VpnState::connected && _activeEndpoint)
        return _activeEndpoint;
    if (_status.state() == VpnState::connecting && _tryingEndpoint)
        return _tryingEndpoint;
    return selectedEndpoint();
}

std::optional<QString> VpnProvider::manualServerIp() const {
    if (!_selectedEndpointId)
        return std::nullopt;
    // A stored id that matches no enabled endpoint yields nothing, but the id itself is kept.
    if (const auto selected = endpointOrder::findById(_rawEnabledEndpoints(), *_selectedEndpointId))
        return selected->serverIp();
    return std::nullopt;
}

bool VpnProvider::isNodeUnreachable(const QString& node) {
    return _nodeBook->isUnreachable(node);
}

QStringList VpnProvider::unreachableNodes() {
    QStringList out;
    for (const auto& entry : serverCatalog())
        if (_nodeBook->isUnreachable(entry.serverIp()))
            out << entry.serverIp();
    return out;
}

void VpnProvider::setSelectedProtocol(const QString& protocol) {
    const QString normalized = endpointOrder::normalizeSelectedProtocol(protocol);
    // Compared after normalising: with "auto" selected, an unknown word becomes "auto" and returns
    // without a signal.
    if (normalized == _selectedProtocol)
        return;
    _selectedProtocol = normalized;
    _notify();
}

// --- Nodes ---

QCoro::Task<void> VpnProvider::recordNodePing(QString node, std::optional<bool> reachable) {
    if (!reachable)
        co_return;
    _refreshReachabilityNetwork();
    // Read after the network refresh, so the comparison below sees only what this ping changed. A
    // repeated result that leaves the state alone sends no notification.
    const auto before = _nodeBook->stateOf(node);
    _nodeBook->recordProbe(node, *reachable);
    if (!_disposed && _nodeBook->stateOf(node) != before)
        _notify();
}

QCoro::Task<std::optional<NodeHandshakeResult>> VpnProvider::measureNodeHandshake(QString node) {
    // The local share keeps the runtime alive across the await, and nothing of the engine is
    // touched afterwards.
    auto runtime = _nativeVpn;
    co_return co_await runtime->measureNodeHandshake(std::move(node));
}

} // namespace tavrin
