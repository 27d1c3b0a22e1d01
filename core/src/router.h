#pragma once

// The document's route rules, applied in order to one connection, and the sniffers that read a
// connection's first bytes for its protocol and name.

#include "core_config_check/config_schema.h"
#include "core_config_check/ip_prefix.h"

#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace tavrin::core {

// What is known about a connection when the rules look at it.
struct Metadata {
    QString inbound;
    QString network = QStringLiteral("tcp");
    QString host; // the destination: an IP address in text or a domain name
    quint16 port = 0;
    QString resolved; // the address a resolve action found for a host given by name

    QString protocol; // sniffed: "tls", "http", "dns" or empty
    QString sniffedDomain;
    bool sniffed = false;

    // The destination's address: the host's own, else the resolved one.
    std::optional<coreconfig::IpAddress> ip() const;
    // The name the domain rules compare: the destination's when it is a name, else the sniffed one.
    QString domain() const;
};

struct Rule {
    QStringList inbound, network, domain, domainSuffix, ruleSet, protocol;
    std::vector<QRegularExpression> domainRegex;
    std::vector<coreconfig::IpPrefix> ipCidr;
    std::vector<int> port;
    std::optional<bool> ipIsPrivate;
    QString action; // "route", "reject", "sniff", "hijack-dns", "resolve"
    QString outbound;
    QString overrideAddress;
    std::optional<quint16> overridePort;
    QString server; // a resolve action's DNS server; empty: the default

    bool matches(const Metadata& meta) const;
};

struct Decision {
    enum Kind { Route, Reject, HijackDns, Sniff, Resolve };
    Kind kind = Route;
    QString outbound;
    int rule = -1;  // index of the deciding rule; -1 for the final outbound
    int next = 0;   // for Sniff and Resolve: where evaluation goes on
    QString server; // for Resolve: the rule's DNS server, empty for the default
    QString overrideAddress;
    std::optional<quint16> overridePort;
};

class Router {
public:
    // route: the document's "route" object (checked); defaultOutbound: the first outbound's tag.
    Router(const coreconfig::Json* route, const QString& defaultOutbound);

    // Walks the rules from `from`; stops at the first that decides, or at a sniff action on a connection
    // not sniffed yet, or a resolve action on a destination given by name and not resolved yet (the
    // caller sniffs or resolves and calls again with decision.next).
    Decision evaluate(const Metadata& meta, int from = 0) const;

private:
    std::vector<Rule> _rules;
    QString _final;
};

// Lower-case ASCII (IDNA) form of a domain, which is what domain rules compare.
QString normalDomain(const QString& domain);

// Sniffers over a connection's first bytes. Each yields nothing until it is sure.
struct Sniffed {
    QString protocol;
    QString domain;
};
enum class SniffState { Match, NeedMore, NoMatch };
SniffState sniffTls(const QByteArray& data, Sniffed& out);
SniffState sniffHttp(const QByteArray& data, Sniffed& out);
SniffState sniffDns(const QByteArray& data, Sniffed& out);
// All of them: Match with the first that matches, NeedMore while one may still match.
SniffState sniff(const QByteArray& data, Sniffed& out);

} // namespace tavrin::core
