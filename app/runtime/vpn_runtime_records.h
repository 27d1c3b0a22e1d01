#pragma once

// The small values that cross between the tunnel runtime and the connection engine, and the direct TCP
// handshake the engine uses to probe a node while no core is configured.

#include "base/clock.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace tavrin {

// The exit-address budget of one start, built by the engine.
struct VpnStartBudget {
    Millis exitReadiness{6000};
    // The first path tried in a connect episode: stale adapters may be removed again.
    bool firstPathInEpisode = false;

    // "VpnStartBudget(exit_readiness_ms=<ms> first_path_in_episode=<bool>)"
    QString toString() const;
};

// One exit-address check: 200 and the address, or the one error text.
struct PublicIpCheckResult {
    std::optional<int> statusCode;
    std::optional<QString> body;
    std::optional<QString> error;

    static PublicIpCheckResult address(const QString& ip) { return {200, ip, std::nullopt}; }
    static PublicIpCheckResult failed() {
        return {std::nullopt, std::nullopt, QStringLiteral("ipify_failed")};
    }
    bool operator==(const PublicIpCheckResult&) const = default;
};

// The SOCKS5 CONNECT time to a node through the core; ms absent when asked for but not measured.
// pingTarget false: the address is no ping target, so nothing was tried and nothing is known of the
// node; true with ms absent: both tries failed.
struct NodeHandshakeResult {
    std::optional<int> ms;
    bool pingTarget = true;

    static NodeHandshakeResult notPingTarget() { return {std::nullopt, false}; }
    bool operator==(const NodeHandshakeResult&) const = default;
};

// The kind of a failed start, in this order.
enum class VpnStartFailure { startFailed, exitTimeout };
QString vpnStartFailureName(VpnStartFailure failure);

struct VpnRuntimeSnapshot {
    // The last start that returned false without being cancelled; cleared when a start begins.
    std::optional<VpnStartFailure> lastStartFailure;
};

// What the exit preparation found and did.
struct ExitPreparation {
    bool hadProxy = false;
    bool proxyRestored = false;
    bool hadCore = false;
    bool coreStopped = false;
    bool startupRecoveryPending = false;

    // "had_proxy=.. proxy_restored=.. had_core=.. core_stopped=..[ startup_recovery_pending=true]"
    QString marker() const;
    // "ExitPreparation(<marker>)"
    QString toString() const;
    bool operator==(const ExitPreparation&) const = default;
};

// The tunnel delay probe failed in a TUN mode.
class WindowsDelayProbeFailed : public std::runtime_error {
public:
    WindowsDelayProbeFailed() : std::runtime_error("WindowsDelayProbeFailed") {}
};

// Opens a TCP connection to host (an address or a name) on port within limit (a WatchedLimit on clock)
// and closes it at once. True on success; any failure (refused, unreachable, time limit, bad address)
// is false. Never throws.
QCoro::Task<bool> directTcpHandshake(QString host, Millis limit, Scheduler& scheduler = systemScheduler(),
                                     const Clock& clock = systemClock(), quint16 port = 443);

} // namespace tavrin
