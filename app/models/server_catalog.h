#pragma once

// The servers of a profile: one entry per server address, the endpoint that stands for it, ordered and
// numbered from 1. The servers screen lists the entries; the engine labels its nodes by their ordinal.

#include "models/vpn_endpoint.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <optional>

namespace tavrin {

class ServerCatalogEntry {
public:
    ServerCatalogEntry(QString serverIp, QString location, QString flag, std::int64_t ordinal,
                       VpnEndpoint endpoint)
        : _serverIp(std::move(serverIp)), _location(std::move(location)), _flag(std::move(flag)),
          _ordinal(ordinal), _endpoint(std::move(endpoint)) {}

    // The chosen endpoint's server address as it stands (not trimmed).
    const QString& serverIp() const { return _serverIp; }
    // The endpoint's city when it has one, else its location.
    const QString& location() const { return _location; }
    const QString& flag() const { return _flag; }
    std::int64_t ordinal() const { return _ordinal; }
    const VpnEndpoint& endpoint() const { return _endpoint; }

    bool operator==(const ServerCatalogEntry&) const = default;

private:
    QString _serverIp;
    QString _location;
    QString _flag;
    std::int64_t _ordinal;
    VpnEndpoint _endpoint;
};

class ServerCatalog {
public:
    ServerCatalog() = delete;

    // Groups by trimmed server address (blank ones skipped); per server the endpoint of lowest priority
    // stands, the earliest among equals. Servers are ordered by that priority, then by address text
    // (so 198.51.100.10 comes before 198.51.100.9). Enabled state is not looked at.
    static QList<ServerCatalogEntry> fromEndpoints(const QList<VpnEndpoint>& endpoints);

    // The ordinal of the entry whose address equals serverIp exactly.
    static std::optional<std::int64_t> ordinalFor(const QList<VpnEndpoint>& endpoints,
                                                  const QString& serverIp);
};

} // namespace tavrin
