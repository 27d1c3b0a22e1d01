#pragma once

// The one object through which the connection engine drives the tunnel runtime: every call goes
// unchanged to the backend, except that measureDelay always asks for a limit of 6 seconds.

#include "runtime/vpn_runtime_backend.h"

#include <chrono>
#include <memory>

namespace tavrin {

class VpnRuntimeService {
public:
    static constexpr Millis kDelayLimit{std::chrono::seconds(6)};

    // The runtime's only backend, WindowsVpnService.
    VpnRuntimeService();
    explicit VpnRuntimeService(std::unique_ptr<VpnRuntimeBackend> backend);

    QCoro::Task<bool> startVpn(QString link, std::optional<VpnStartBudget> budget);
    QCoro::Task<bool> stopVpn();
    QCoro::Task<bool> reset();
    QCoro::Task<bool> isRunning();
    QCoro::Task<std::optional<int>> measureDelay();
    QCoro::Task<QMap<QString, qint64>> getStats();
    QCoro::Task<PublicIpCheckResult> checkPublicIp();
    void updateProfileAvailability(bool hasHysteria2, bool hasVless);
    VpnRuntimeSnapshot snapshot() const;
    void updateExitPolicy(const QStringList& healthExitIps, const QStringList& nodeAddresses);
    QCoro::Task<std::optional<bool>> probeNodeTcp(QString nodeAddress, Millis limit);
    QCoro::Task<std::optional<NodeHandshakeResult>> measureNodeHandshake(QString nodeAddress);
    QCoro::Task<ExitPreparation> prepareForExit();
    RuntimeStatusStream& statusStream();

private:
    const std::unique_ptr<VpnRuntimeBackend> _backend;
};

} // namespace tavrin
