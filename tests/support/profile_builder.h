#pragma once

// Profiles for engine tests: nodes x transports x priorities, every endpoint with a share link of its
// transport so the engine reads the same transport key from it as from a real profile.
//
//   ProfileBuilder().node("203.0.113.1", "Finland").node("203.0.113.2", "Netherlands")
//       .transports({"vless_ws", "trojan_ws"}).build();
// gives n1-vless_ws (priority 10), n1-trojan_ws (11), n2-vless_ws (20), n2-trojan_ws (21).

#include "models/vpn_endpoint.h"
#include "models/vpn_profile.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace tavrin::testing {

class ProfileBuilder {
public:
    // The nodes engine tests use, A, B and C, on 203.0.113.1 to .3.
    static inline const QStringList kNodes{QStringLiteral("203.0.113.1"), QStringLiteral("203.0.113.2"),
                                           QStringLiteral("203.0.113.3")};

    // Node n (1-based, in call order) with its address and location.
    ProfileBuilder& node(const QString& serverIp, const QString& location = QStringLiteral("Finland"));
    // One node for each address, in order, located in Finland, the Netherlands and Germany (at most
    // three).
    ProfileBuilder& nodes(const QStringList& serverIps);
    // Every node offers these transport keys, in this order of priority.
    ProfileBuilder& transports(const QStringList& keys);
    // One more endpoint besides the grid.
    ProfileBuilder& endpoint(const QString& serverIp, const QString& transport, std::int64_t priority,
                             const QString& id = QString(),
                             const QString& location = QStringLiteral("Finland"));
    ProfileBuilder& disable(const QString& id);
    ProfileBuilder& priority(const QString& id, std::int64_t priority);
    ProfileBuilder& allowedExitIps(const QStringList& addresses);
    ProfileBuilder& profileId(const QString& id);

    QList<VpnEndpoint> endpoints() const;
    VpnProfile build() const;

    // "n<ordinal>-<transport>"
    static QString gridId(int nodeOrdinal, const QString& transport);
    static VpnEndpoint makeEndpoint(const QString& id, const QString& serverIp, const QString& transport,
                                    std::int64_t priority,
                                    const QString& location = QStringLiteral("Finland"), bool enabled = true);
    // A share link and protocol that read as the transport key.
    static QString linkFor(const QString& transport, const QString& serverIp);
    static QString protocolFor(const QString& transport);

private:
    struct Node {
        QString serverIp;
        QString location;
    };
    QList<Node> _nodes;
    QStringList _transports;
    QList<VpnEndpoint> _extra;
    QSet<QString> _disabled;
    QHash<QString, std::int64_t> _priorities;
    std::optional<QStringList> _allowedExitIps;
    std::optional<QString> _profileId;
};

} // namespace tavrin::testing
