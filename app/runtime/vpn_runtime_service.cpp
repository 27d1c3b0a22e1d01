/*
 * Stands between the callers and the one runtime backend it owns, passing each call on to it. The
 * asynchronous methods are plain functions, not coroutines: they hand back the backend's own task,
 * so its result or error reaches the awaiting caller unchanged. The backend is fixed at
 * construction, either the Windows one or one passed in.
 */
#include "runtime/vpn_runtime_service.h"

#include "runtime/windows_vpn_service.h"

#include <stdexcept>

namespace tavrin {

VpnRuntimeService::VpnRuntimeService() : VpnRuntimeService(std::make_unique<WindowsVpnService>()) {}

VpnRuntimeService::VpnRuntimeService(std::unique_ptr<VpnRuntimeBackend> backend)
    : _backend(std::move(backend)) {
    // Tests the member, since the parameter has already been moved from and is null here. The
    // methods below rely on this check and use _backend without testing it again.
    if (!_backend)
        throw std::invalid_argument("VpnRuntimeService needs a backend");
}

QCoro::Task<bool> VpnRuntimeService::startVpn(QString link, std::optional<VpnStartBudget> budget) {
    // An absent budget is passed on as absent; no default is filled in here.
    return _backend->startVpn(std::move(link), budget);
}
QCoro::Task<bool> VpnRuntimeService::stopVpn() {
    return _backend->stopVpn();
}
QCoro::Task<bool> VpnRuntimeService::reset() {
    return _backend->reset();
}
QCoro::Task<bool> VpnRuntimeService::isRunning() {
    return _backend->isRunning();
}
QCoro::Task<std::optional<int>> VpnRuntimeService::measureDelay() {
    // The caller has no say in the time limit: the backend's limit parameter gets the fixed
    // kDelayLimit.
    return _backend->measureDelay(kDelayLimit);
}
QCoro::Task<QMap<QString, qint64>> VpnRuntimeService::getStats() {
    return _backend->getStats();
}
QCoro::Task<PublicIpCheckResult> VpnRuntimeService::checkPublicIp() {
    return _backend->checkPublicIp();
}
void VpnRuntimeService::updateProfileAvailability(bool hasHysteria2, bool hasVless) {
    _backend->updateProfileAvailability(hasHysteria2, hasVless);
}
VpnRuntimeSnapshot VpnRuntimeService::snapshot() const {
    return _backend->snapshot();
}
void VpnRuntimeService::updateExitPolicy(const QStringList& healthExitIps, const QStringList& nodeAddresses) {
    _backend->updateExitPolicy(healthExitIps, nodeAddresses);
}
QCoro::Task<std::optional<bool>> VpnRuntimeService::probeNodeTcp(QString nodeAddress, Millis limit) {
    return _backend->probeNodeTcp(std::move(nodeAddress), limit);
}
QCoro::Task<std::optional<NodeHandshakeResult>> VpnRuntimeService::measureNodeHandshake(QString nodeAddress) {
    return _backend->measureNodeHandshake(std::move(nodeAddress));
}
QCoro::Task<ExitPreparation> VpnRuntimeService::prepareForExit() {
    return _backend->prepareForExit();
}
RuntimeStatusStream& VpnRuntimeService::statusStream() {
    // Listeners connect to the backend's stream itself, so status words do not pass through this
    // class.
    return _backend->statusStream();
}

} // namespace tavrin
