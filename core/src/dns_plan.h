#pragma once

// Which DNS server resolves the names the outbounds dial, and the loop the real core refuses when that
// server's own queries need the very outbound that waits on them: a node given by host name whose only
// DNS server dials through the node. See core/README.md.

#include "core_config_check/config_schema.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavrin::core {

class DnsPlan {
public:
    struct Server {
        QString tag;
        QString type;   // "tcp", "udp" or "local" (the system's resolver)
        QString server; // where a tcp or udp server is asked
        QString detour; // the outbound its queries go through; empty: direct
    };

    // document: checked by the schema.
    explicit DnsPlan(const coreconfig::Json& document);

    // The server hijacked queries go to: dns.final, else the first; null without servers.
    const Server* defaultServer() const;
    // The server tagged tag, else the default server.
    const Server* serverOr(const QString& tag) const;
    // The server that resolves the names the outbounds dial: route.default_domain_resolver, else the
    // default server; null without servers (the system's resolver then).
    const Server* domainResolver() const;
    // The domain strategy of those names: the resolver's own, unless it names none (or "as_is"), when
    // the DNS section's applies, as the real core's lookup does.
    QString lookupStrategy() const;
    // dns.strategy: hijacked queries and the "resolve" action follow it.
    const QString& strategy() const { return _strategy; }

    // The real core's error for a dial through outbound to host, made while the queries of the servers
    // in waiting are on their way (a hijacked query waits on its server's detour), or nothing when every
    // name on the way resolves.
    std::optional<QString> loopback(const QString& outbound, const QString& host,
                                    const QStringList& waiting = {}) const;

private:
    // The name a dial through outbound to host has to resolve first, or empty.
    QString nameToResolve(const QString& outbound, const QString& host) const;

    QList<Server> _servers;
    QString _final;
    QString _resolver;
    QString _resolverStrategy;
    QString _strategy;
    struct Outbound {
        QString type;
        QString server;
    };
    QHash<QString, Outbound> _outbounds;
};

} // namespace tavrin::core
