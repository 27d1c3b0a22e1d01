/*
 * Collects nodes, transports, extra endpoints and overrides through chained calls, then turns them
 * into a profile. The crossing of nodes with transports waits until endpoints(), which build()
 * calls. Overrides are matched by endpoint id at that moment, so a test may name an id before the
 * node or transport that brings it about. Building changes no state, so one builder can be built,
 * extended and built again.
 */
#include "support/profile_builder.h"

namespace tavrin::testing {

ProfileBuilder& ProfileBuilder::node(const QString& serverIp, const QString& location) {
    _nodes.push_back({serverIp, location});
    return *this;
}

// Appends to the nodes already given, while the locations start again at Finland with this call.
ProfileBuilder& ProfileBuilder::nodes(const QStringList& serverIps) {
    static const QStringList kLocations{QStringLiteral("Finland"), QStringLiteral("Netherlands"),
                                        QStringLiteral("Germany")};
    // Precondition: at most three addresses, since a fourth would have no location to take.
    Q_ASSERT(serverIps.size() <= kLocations.size());
    for (qsizetype i = 0; i < serverIps.size(); ++i)
        node(serverIps[i], kLocations[i]);
    return *this;
}

ProfileBuilder& ProfileBuilder::transports(const QStringList& keys) {
    // Replaces the keys of an earlier call, unlike node(), which adds.
    _transports = keys;
    return *this;
}

ProfileBuilder& ProfileBuilder::endpoint(const QString& serverIp, const QString& transport,
                                         std::int64_t priority, const QString& id, const QString& location) {
    const QString name = id.isEmpty() ? serverIp + QLatin1Char('-') + transport : id;
    _extra << makeEndpoint(name, serverIp, transport, priority, location);
    return *this;
}

ProfileBuilder& ProfileBuilder::disable(const QString& id) {
    // An id that matches no endpoint has no effect and raises no error.
    _disabled.insert(id);
    return *this;
}

ProfileBuilder& ProfileBuilder::priority(const QString& id, std::int64_t priority) {
    // The last call for an id wins, over the grid's computed number as well as over one passed to
    // endpoint().
    _priorities.insert(id, priority);
    return *this;
}

ProfileBuilder& ProfileBuilder::allowedExitIps(const QStringList& addresses) {
    _allowedExitIps = addresses;
    return *this;
}

ProfileBuilder& ProfileBuilder::profileId(const QString& id) {
    _profileId = id;
    return *this;
}

QList<VpnEndpoint> ProfileBuilder::endpoints() const {
    QList<VpnEndpoint> out;
    // Changes a copy of the fields and makes a new endpoint from it, so _extra keeps its original
    // values.
    auto adjust = [&](const VpnEndpoint& e) {
        VpnEndpoint::Fields f = e.fields();
        if (_disabled.contains(f.id))
            f.enabled = false;
        f.priority = _priorities.value(f.id, f.priority);
        return VpnEndpoint(f);
    };
    // Node index 1 and transport index 1 give ordinal 2 and priority 2 * 10 + 1 = 21. With more
    // than ten transports the ranges meet: index 10 on the first node gives 20, the same as the
    // second node's first.
    for (int n = 0; n < _nodes.size(); ++n)
        for (int t = 0; t < _transports.size(); ++t)
            out << adjust(makeEndpoint(gridId(n + 1, _transports[t]), _nodes[n].serverIp, _transports[t],
                                       (n + 1) * 10 + t, _nodes[n].location));
    // Extra endpoints follow the grid in the list, whatever their priority.
    for (const auto& e : _extra)
        out << adjust(e);
    return out;
}

VpnProfile ProfileBuilder::build() const {
    VpnProfile::Fields f;
    f.endpoints = endpoints();
    f.allowedExitIps = _allowedExitIps;
    f.profileId = _profileId;
    return VpnProfile(f);
}

QString ProfileBuilder::gridId(int nodeOrdinal, const QString& transport) {
    return QStringLiteral("n%1-%2").arg(nodeOrdinal).arg(transport);
}

VpnEndpoint ProfileBuilder::makeEndpoint(const QString& id, const QString& serverIp, const QString& transport,
                                         std::int64_t priority, const QString& location, bool enabled) {
    VpnEndpoint::Fields f;
    f.id = id;
    f.titleKey = QStringLiteral("servers_primary");
    f.location = location;
    f.serverIp = serverIp;
    f.configLink = linkFor(transport, serverIp);
    f.protocol = protocolFor(transport);
    f.enabled = enabled;
    f.priority = priority;
    return VpnEndpoint(f);
}

QString ProfileBuilder::linkFor(const QString& transport, const QString& serverIp) {
    // Joined to the links with +, because some of them hold "%2F", where a further arg() could
    // take "%2" for a place marker.
    const QString at = QStringLiteral("@%1:443").arg(serverIp);
    const QString uuid = QStringLiteral("11111111-2222-3333-4444-555555555555");
    if (transport == QLatin1String("hy2"))
        return QStringLiteral("hysteria2://secret") + at + QStringLiteral("?sni=node.tavrin.test#hy2");
    if (transport == QLatin1String("anytls"))
        return QStringLiteral("anytls://secret") + at + QStringLiteral("?sni=node.tavrin.test#anytls");
    if (transport == QLatin1String("tuic"))
        return QStringLiteral("tuic://") + uuid + QStringLiteral(":secret") + at +
               QStringLiteral("?sni=node.tavrin.test#tuic");
    // The vless links share one scheme; their security and type parameters tell them apart.
    if (transport == QLatin1String("vless_reality"))
        return QStringLiteral("vless://") + uuid + at +
               QStringLiteral("?security=reality&type=tcp&sni=node.tavrin.test&pbk="
                              "Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=01#reality");
    if (transport == QLatin1String("vless_httpupgrade"))
        return QStringLiteral("vless://") + uuid + at +
               QStringLiteral("?security=tls&type=httpupgrade&path=%2Fup&sni=node.tavrin.test#httpupgrade");
    if (transport == QLatin1String("trojan_ws"))
        return QStringLiteral("trojan://secret") + at +
               QStringLiteral("?security=tls&type=ws&path=%2Ftr&sni=node.tavrin.test#trojan");
    // vless_ws and anything else
    return QStringLiteral("vless://") + uuid + at +
           QStringLiteral("?security=tls&type=ws&path=%2Fws&sni=node.tavrin.test#ws");
}

QString ProfileBuilder::protocolFor(const QString& transport) {
    if (transport == QLatin1String("hy2"))
        return QStringLiteral("hysteria2");
    if (transport == QLatin1String("anytls") || transport == QLatin1String("tuic"))
        return transport;
    if (transport == QLatin1String("trojan_ws"))
        return QStringLiteral("trojan");
    if (transport.startsWith(QLatin1String("vless")))
        return QStringLiteral("vless");
    // The link of such a key is still the vless one at the end of linkFor().
    return transport; // an unknown transport keeps its own word
}

} // namespace tavrin::testing
