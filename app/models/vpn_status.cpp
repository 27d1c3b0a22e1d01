/*
 * Turns a connection state into its log name and derives the next status value from a changed
 * copy, so the status copyWith is called on stays untouched for whoever still reads it.
 */
#include "models/vpn_status.h"

namespace tavrin {

QString vpnStateName(VpnState state) {
    switch (state) {
    case VpnState::disconnected:
        return QStringLiteral("disconnected");
    case VpnState::connecting:
        return QStringLiteral("connecting");
    case VpnState::connected:
        return QStringLiteral("connected");
    case VpnState::disconnecting:
        return QStringLiteral("disconnecting");
    case VpnState::recovering:
        return QStringLiteral("recovering");
    case VpnState::error:
        return QStringLiteral("error");
    }
    // The switch has no default, so a compiler can warn when a new state lacks a name; only a
    // value outside the enum gets here, and it yields a null string.
    return QString();
}

VpnStatus::VpnStatus(VpnState state, std::optional<QString> serverAddress, std::optional<QString> location,
                     std::optional<QString> errorMessageKey, std::optional<QDateTime> connectedSince,
                     double downloadKbps, double uploadKbps, std::optional<int> latencyMs)
    : _state(state), _serverAddress(std::move(serverAddress)), _location(std::move(location)),
      _errorMessageKey(std::move(errorMessageKey)), _connectedSince(std::move(connectedSince)),
      _downloadKbps(downloadKbps), _uploadKbps(uploadKbps), _latencyMs(latencyMs) {}

VpnStatus VpnStatus::copyWith(const VpnStatusChanges& changes) const {
    VpnStatus next = *this;
    // An absent rate keeps the old one; a given 0.0 is a value and replaces it.
    next._downloadKbps = changes.downloadKbps.value_or(_downloadKbps);
    next._uploadKbps = changes.uploadKbps.value_or(_uploadKbps);
    if (changes.clearLatency)
        next._latencyMs.reset();
    else if (changes.latencyMs)
        next._latencyMs = changes.latencyMs;
    return next;
}

} // namespace tavrin
