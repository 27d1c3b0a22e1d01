/*
 * Copies the DNS servers, the resolver choice and the outbounds out of the document once, then
 * answers questions from those copies without changing them. The central question is whether a
 * dial would wait on itself. For that, loopback asks nameToResolve whether a lookup is needed,
 * takes the server from domainResolver, and follows that server's detour to the next outbound
 * until no lookup is needed or a server turns up twice.
 */
#include "src/dns_plan.h"

#include "core_config_check/ip_prefix.h"
#include "src/outbounds.h"

namespace tavrin::core {

using coreconfig::Json;
using coreconfig::member;

DnsPlan::DnsPlan(const Json& document) {
    if (const Json* dns = member(document, "dns")) {
        const Json* servers = member(*dns, "servers");
        for (const auto& s : servers ? *servers : Json::array())
            _servers.append({memberText(s, "tag"), memberText(s, "type"), memberText(s, "server"),
                             memberText(s, "detour")});
        _final = memberText(*dns, "final");
        _strategy = memberText(*dns, "strategy");
    }
    if (const Json* route = member(document, "route")) {
        // A server's tag, or an object naming it as "server".
        const Json* resolver = member(*route, "default_domain_resolver");
        const bool object = resolver && resolver->is_object();
        _resolver = object ? memberText(*resolver, "server") : memberText(*route, "default_domain_resolver");
        if (object)
            _resolverStrategy = memberText(*resolver, "strategy");
    }
    const Json* outbounds = member(document, "outbounds");
    // Keyed by tag; if a tag came twice, the later outbound would replace the earlier one.
    for (const auto& o : outbounds ? *outbounds : Json::array())
        _outbounds.insert(memberText(o, "tag"), {memberText(o, "type"), memberText(o, "server")});
}

const DnsPlan::Server* DnsPlan::defaultServer() const {
    // An empty _final accepts the first server. A _final that no server carries gives null, not
    // the first server.
    for (const Server& s : _servers) {
        if (_final.isEmpty() || s.tag == _final)
            return &s;
    }
    return nullptr;
}

const DnsPlan::Server* DnsPlan::serverOr(const QString& tag) const {
    for (const Server& s : _servers) {
        // The empty check keeps an unset tag from matching a server that has no tag itself.
        if (!tag.isEmpty() && s.tag == tag)
            return &s;
    }
    return defaultServer();
}

const DnsPlan::Server* DnsPlan::domainResolver() const {
    return serverOr(_resolver);
}

QString DnsPlan::lookupStrategy() const {
    return _resolverStrategy.isEmpty() || _resolverStrategy == QLatin1String("as_is") ? _strategy
                                                                                      : _resolverStrategy;
}

QString DnsPlan::nameToResolve(const QString& outbound, const QString& host) const {
    // An outbound that is not in the table, the empty name included, is treated as direct, so the
    // destination's own name is what needs resolving.
    const auto it = _outbounds.constFind(outbound);
    const QString type = it == _outbounds.constEnd() ? QStringLiteral("direct") : it->type;
    if (type == QLatin1String("block"))
        return {};
    // A proxy carries the destination's name to its server; only the server's own name is looked up.
    const QString name = type == QLatin1String("direct") ? host : it->server;
    return coreconfig::parseIp(name.toStdString()) ? QString() : name;
}

std::optional<QString> DnsPlan::loopback(const QString& outbound, const QString& host,
                                         const QStringList& waiting) const {
    if (nameToResolve(outbound, host).isEmpty())
        return std::nullopt;
    const Server* resolver = domainResolver();
    if (!resolver)
        return std::nullopt;
    // Say outbound "proxy" dials node.test and the only server, "dns", has the detour "proxy". The
    // first call finds nothing waiting and recurses with "dns" in the list; the second needs
    // node.test again, meets "dns" here and reports the loopback. Each level adds a new tag, so
    // the recursion ends.
    if (waiting.contains(resolver->tag))
        return QStringLiteral("DNS query loopback in transport[%1]").arg(resolver->tag);
    // Such a server's queries pass through no outbound, so nothing further can wait on them.
    if (resolver->type == QLatin1String("local") || resolver->detour.isEmpty())
        return std::nullopt;
    // The lookup's own query goes out through the resolver's detour, which may have a name to look up.
    return loopback(resolver->detour, resolver->server, waiting + QStringList{resolver->tag});
}

} // namespace tavrin::core
