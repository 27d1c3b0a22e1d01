#pragma once

// The connection engine's published status: one immutable value that the engine replaces whole on
// every change and the screens only read.

#include <QDateTime>
#include <QString>

#include <optional>

namespace tavrin {

// In this order: screens map from the index.
enum class VpnState { disconnected, connecting, connected, disconnecting, recovering, error };

// The state's name as log lines carry it ("state=" + name).
QString vpnStateName(VpnState state);

// What copyWith changes; every other field is copied. Clearing the latency wins over a given one.
struct VpnStatusChanges {
    std::optional<double> downloadKbps;
    std::optional<double> uploadKbps;
    std::optional<int> latencyMs;
    bool clearLatency = false;
};

class VpnStatus {
public:
    // The initial value, also the value after sign-out: disconnected, zero rates, nothing else.
    VpnStatus() = default;
    VpnStatus(VpnState state, std::optional<QString> serverAddress, std::optional<QString> location,
              std::optional<QString> errorMessageKey, std::optional<QDateTime> connectedSince,
              double downloadKbps, double uploadKbps, std::optional<int> latencyMs);

    VpnState state() const { return _state; }
    const std::optional<QString>& serverAddress() const { return _serverAddress; }
    const std::optional<QString>& location() const { return _location; }
    // Present only in the error state.
    const std::optional<QString>& errorMessageKey() const { return _errorMessageKey; }
    // Present only in the connected state.
    const std::optional<QDateTime>& connectedSince() const { return _connectedSince; }
    double downloadKbps() const { return _downloadKbps; }
    double uploadKbps() const { return _uploadKbps; }
    const std::optional<int>& latencyMs() const { return _latencyMs; }

    VpnStatus copyWith(const VpnStatusChanges& changes = {}) const;

    bool operator==(const VpnStatus&) const = default;

private:
    VpnState _state = VpnState::disconnected;
    std::optional<QString> _serverAddress;
    std::optional<QString> _location;
    std::optional<QString> _errorMessageKey;
    std::optional<QDateTime> _connectedSince;
    double _downloadKbps = 0.0;
    double _uploadKbps = 0.0;
    std::optional<int> _latencyMs;
};

} // namespace tavrin
