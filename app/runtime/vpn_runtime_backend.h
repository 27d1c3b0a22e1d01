#pragma once

// What the connection engine asks of the tunnel runtime. Every call runs on the event loop.

#include "runtime/runtime_status_stream.h"
#include "runtime/vpn_runtime_records.h"

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavrin {

class VpnRuntimeBackend {
public:
    virtual ~VpnRuntimeBackend() = default;

    // True only once a core runs and its exit address is allowed ("connected" already sent); false
    // on failure or cancellation (then snapshot() tells the kind). budget absent: 6 s for the exit.
    virtual QCoro::Task<bool> startVpn(QString link, std::optional<VpnStartBudget> budget) = 0;
    // Cancels any start at once, then stops behind it; "disconnected" is sent at its end.
    virtual QCoro::Task<bool> stopVpn() = 0;
    // Stops, deletes the runtime folder and clears the runtime log; false when the folder stays.
    virtual QCoro::Task<bool> reset() = 0;
    virtual QCoro::Task<bool> isRunning() = 0;
    // Tunnel delay through the probe inbound, in ms.
    virtual QCoro::Task<std::optional<int>> measureDelay(Millis limit) = 0;
    // "rxBytes" and "txBytes".
    virtual QCoro::Task<QMap<QString, qint64>> getStats() = 0;
    virtual QCoro::Task<PublicIpCheckResult> checkPublicIp() = 0;
    virtual void updateProfileAvailability(bool hasHysteria2, bool hasVless) = 0;
    virtual VpnRuntimeSnapshot snapshot() const = 0;
    virtual void updateExitPolicy(const QStringList& healthExitIps, const QStringList& nodeAddresses) = 0;
    // Absent while a core is configured.
    virtual QCoro::Task<std::optional<bool>> probeNodeTcp(QString nodeAddress, Millis limit) = 0;
    // Absent without a configured probe inbound.
    virtual QCoro::Task<std::optional<NodeHandshakeResult>> measureNodeHandshake(QString nodeAddress) = 0;
    virtual QCoro::Task<ExitPreparation> prepareForExit() = 0;
    virtual RuntimeStatusStream& statusStream() = 0;
};

} // namespace tavrin
