#pragma once

// How the engine orders a profile's endpoints: by transport, the user's selected transport first and a
// fixed fallback order behind it, then by the endpoint's own priority. Pure functions.

#include "models/vpn_endpoint.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavrin::endpointOrder {

// The seven transport keys in their fixed fallback order.
const QStringList& fallbackOrder();

// "auto" and the seven keys stay as they are; anything else is "auto".
QString normalizeSelectedProtocol(const QString& selection);
// "auto": the fixed order; a key: that key, then the other six in the fixed order.
QStringList protocolFailoverOrder(const QString& selection);
// The endpoint's transport key; none for a protocol no key covers.
std::optional<QString> transportKeyFor(const VpnEndpoint& endpoint);
// The key's position in order; without a key, or with one not in order, the order's length.
int transportPriority(const VpnEndpoint& endpoint, const QStringList& order);
// A stable sort by transport position, then by priority (lower first).
QList<VpnEndpoint> orderedEndpointsForProtocol(const QList<VpnEndpoint>& endpoints, const QString& selection);
// The endpoint with the lowest priority number, the first among equals; none for an empty list.
std::optional<VpnEndpoint> highestPriorityEndpoint(const QList<VpnEndpoint>& endpoints);

// The position of the endpoint with that id in list, -1 when none has it.
qsizetype indexOfId(const QList<VpnEndpoint>& list, const QString& id);
// The endpoint with that id in list, if one has it.
std::optional<VpnEndpoint> findById(const QList<VpnEndpoint>& list, const QString& id);

// "<id>/<protocol>" of an endpoint, "-" without one.
QString endpointLabel(const VpnEndpoint* endpoint);
inline QString endpointLabel(const std::optional<VpnEndpoint>& endpoint) {
    return endpointLabel(endpoint ? &*endpoint : nullptr);
}

} // namespace tavrin::endpointOrder
