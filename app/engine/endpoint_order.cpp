/*
 * Ranks a profile's endpoints for connecting. The user's selection is normalised and expanded into
 * a list of transport keys; each endpoint's position in that list is the first sort key and its
 * own priority number the second. The remaining functions look up an endpoint by id or by lowest
 * priority number, or format a label. Lists passed in are left unchanged, and endpoints are
 * returned as copies.
 */
#include "engine/endpoint_order.h"

#include "services/settings_service.h"

#include <algorithm>

namespace tavrin::endpointOrder {

// The list is built on first use and lives until the program ends, so callers may keep the
// reference.
const QStringList& fallbackOrder() {
    static const QStringList order = {QStringLiteral("hy2"),
                                      QStringLiteral("anytls"),
                                      QStringLiteral("tuic"),
                                      QStringLiteral("vless_reality"),
                                      QStringLiteral("vless_httpupgrade"),
                                      QStringLiteral("vless_ws"),
                                      QStringLiteral("trojan_ws")};
    return order;
}

QString normalizeSelectedProtocol(const QString& selection) {
    // The comparison is case-sensitive, so "HY2" falls back to automatic selection.
    if (fallbackOrder().contains(selection))
        return selection;
    return QLatin1String(SettingsService::kAutoProtocol);
}

QStringList protocolFailoverOrder(const QString& selection) {
    const QString key = normalizeSelectedProtocol(selection);
    if (key == QLatin1String(SettingsService::kAutoProtocol))
        return fallbackOrder();
    QStringList order{key};
    // Skipping the chosen key keeps each key in the list once: "tuic" gives tuic, hy2, anytls,
    // vless_reality and so on.
    for (const QString& other : fallbackOrder())
        if (other != key)
            order << other;
    return order;
}

std::optional<QString> transportKeyFor(const VpnEndpoint& endpoint) {
    return SettingsService::protocolFromEndpoint(endpoint.configLink(), endpoint.protocol());
}

int transportPriority(const VpnEndpoint& endpoint, const QStringList& order) {
    const auto key = transportKeyFor(endpoint);
    const qsizetype at = key ? order.indexOf(*key) : -1;
    // An unmatched endpoint ranks one past the last key, 7 with the full order, so it sorts behind
    // the known transports but is still kept.
    return at < 0 ? int(order.size()) : int(at);
}

QList<VpnEndpoint> orderedEndpointsForProtocol(const QList<VpnEndpoint>& endpoints,
                                               const QString& selection) {
    if (endpoints.isEmpty())
        return {};
    const QStringList order = protocolFailoverOrder(selection);
    struct Keyed {
        int transport;
        std::int64_t priority;
        VpnEndpoint endpoint;
    };
    // Each endpoint's transport position is worked out once here instead of in every comparison of
    // the sort.
    std::vector<Keyed> keyed;
    keyed.reserve(size_t(endpoints.size()));
    for (const auto& e : endpoints)
        keyed.push_back({transportPriority(e, order), e.priority(), e});
    // With "tuic" selected, a tuic endpoint of priority 50 (position 0) precedes a hy2 endpoint of
    // priority 1 (position 1). Full ties keep their input order because the sort is stable.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        return a.transport != b.transport ? a.transport < b.transport : a.priority < b.priority;
    });
    QList<VpnEndpoint> out;
    out.reserve(endpoints.size());
    for (auto& k : keyed)
        out << std::move(k.endpoint);
    return out;
}

qsizetype indexOfId(const QList<VpnEndpoint>& list, const QString& id) {
    for (qsizetype i = 0; i < list.size(); ++i)
        if (list[i].id() == id)
            return i;
    return -1;
}

std::optional<VpnEndpoint> findById(const QList<VpnEndpoint>& list, const QString& id) {
    const qsizetype at = indexOfId(list, id);
    return at < 0 ? std::nullopt : std::optional<VpnEndpoint>(list[at]);
}

std::optional<VpnEndpoint> highestPriorityEndpoint(const QList<VpnEndpoint>& endpoints) {
    const VpnEndpoint* best = nullptr;
    // The strict comparison keeps the first of equal priorities. Transport plays no part in this
    // choice.
    for (const auto& e : endpoints)
        if (!best || e.priority() < best->priority())
            best = &e;
    if (!best)
        return std::nullopt;
    return *best;
}

QString endpointLabel(const VpnEndpoint* endpoint) {
    if (!endpoint)
        return QStringLiteral("-");
    return endpoint->id() + QLatin1Char('/') + endpoint->protocol();
}

} // namespace tavrin::endpointOrder
