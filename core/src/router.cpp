/*
 * Loads the document's route rules, picks for a connection the first one whose conditions all
 * hold, and reads a protocol and host name out of a connection's first bytes. Domains are
 * normalised on both sides, in readRule and in Metadata::domain, so that matching is a plain
 * string comparison. Router::evaluate keeps nothing between calls: after a Sniff or Resolve
 * decision the caller records what it learned in Metadata and calls again with Decision::next. The
 * sniffers are stateless too, so each call needs the bytes from the very start of the connection.
 */
#include "src/router.h"

#include <QUrl>
#include <QtEndian>

namespace tavrin::core {

using coreconfig::Json;

namespace {

QStringList strings(const Json& rule, std::string_view key, bool domains = false) {
    QStringList out;
    for (const auto& s : coreconfig::stringList(coreconfig::member(rule, key))) {
        QString text = QString::fromStdString(s);
        out.append(domains ? normalDomain(text) : text);
    }
    return out;
}

Rule readRule(const Json& json) {
    Rule rule;
    rule.inbound = strings(json, "inbound");
    rule.network = strings(json, "network");
    rule.domain = strings(json, "domain", true);
    rule.domainSuffix = strings(json, "domain_suffix", true);
    rule.ruleSet = strings(json, "rule_set");
    // Go's syntax and PCRE's agree on the patterns the application writes; one that does not compile
    // here matches nothing.
    for (const QString& pattern : strings(json, "domain_regex"))
        rule.domainRegex.emplace_back(pattern);
    rule.protocol = strings(json, "protocol");
    for (const auto& cidr : coreconfig::stringList(coreconfig::member(json, "ip_cidr"))) {
        if (auto prefix = coreconfig::parseIpPrefix(cidr))
            rule.ipCidr.push_back(*prefix);
    }
    for (auto p : coreconfig::intList(coreconfig::member(json, "port")))
        rule.port.push_back(int(p));
    if (const Json* v = coreconfig::member(json, "ip_is_private"))
        rule.ipIsPrivate = v->get<bool>();
    const Json* action = coreconfig::member(json, "action");
    // A rule that names no action routes, so it is expected to carry an outbound.
    rule.action = action ? QString::fromStdString(action->get<std::string>()) : QStringLiteral("route");
    if (const Json* v = coreconfig::member(json, "outbound"))
        rule.outbound = QString::fromStdString(v->get<std::string>());
    if (const Json* v = coreconfig::member(json, "override_address"))
        rule.overrideAddress = QString::fromStdString(v->get<std::string>());
    // Left unset when absent, so that evaluate can pass on "no override" as something other than
    // port 0.
    if (const Json* v = coreconfig::member(json, "override_port"))
        rule.overridePort = quint16(v->get<int>());
    if (const Json* v = coreconfig::member(json, "server"))
        rule.server = QString::fromStdString(v->get<std::string>());
    return rule;
}

// A leading dot asks for a real subdomain: ".example.com" matches "a.example.com" but not
// "example.com". Without the dot both match, while "badexample.com" does not, because the dot is
// added before the ends are compared.
bool suffixMatches(const QString& domain, const QString& suffix) {
    if (suffix.startsWith(QLatin1Char('.')))
        return domain.endsWith(suffix);
    return domain == suffix || domain.endsWith(QLatin1Char('.') + suffix);
}

// Does no bounds check: the caller must have made sure that data holds two bytes from at.
quint16 be16(const QByteArray& data, qsizetype at) {
    return qFromBigEndian<quint16>(data.constData() + at);
}

} // namespace

QString normalDomain(const QString& domain) {
    QString lower = domain.trimmed().toLower();
    // toAce gives an empty result for a name it cannot encode; the lower-cased text then stands
    // in, so that such a name still equals a rule written the same way.
    QByteArray ace = QUrl::toAce(lower);
    return ace.isEmpty() ? lower : QString::fromLatin1(ace);
}

std::optional<coreconfig::IpAddress> Metadata::ip() const {
    if (auto own = coreconfig::parseIp(host.toStdString()))
        return own;
    return coreconfig::parseIp(resolved.toStdString());
}

QString Metadata::domain() const {
    if (!coreconfig::parseIp(host.toStdString()))
        return normalDomain(host);
    return sniffedDomain.isEmpty() ? QString() : normalDomain(sniffedDomain);
}

// The kinds of condition are joined by AND, the values inside one list by OR, and an empty list
// asks nothing. A rule with port 80 and 443 and one domain suffix thus needs either port and that
// suffix; a rule without conditions matches every connection.
bool Rule::matches(const Metadata& meta) const {
    if (!inbound.isEmpty() && !inbound.contains(meta.inbound))
        return false;
    if (!network.isEmpty() && !network.contains(meta.network))
        return false;
    if (!protocol.isEmpty() && !protocol.contains(meta.protocol))
        return false;
    if (!port.empty() && std::find(port.begin(), port.end(), int(meta.port)) == port.end())
        return false;
    QString name = meta.domain();
    if (!domain.isEmpty() && (name.isEmpty() || !domain.contains(name)))
        return false;
    if (!domainSuffix.isEmpty() &&
        (name.isEmpty() || std::none_of(domainSuffix.begin(), domainSuffix.end(),
                                        [&](const QString& s) { return suffixMatches(name, s); })))
        return false;
    if (!domainRegex.empty() &&
        (name.isEmpty() || std::none_of(domainRegex.begin(), domainRegex.end(), [&](const auto& re) {
             // match finds the pattern anywhere in the name, so a pattern meant for the whole name
             // has to carry its own anchors.
             return re.isValid() && re.match(name).hasMatch();
         })))
        return false;
    // For a destination given by name this is empty until a resolve has filled in the address, and
    // both address conditions below then fail.
    auto ip = meta.ip();
    if (!ipCidr.empty() &&
        (!ip || std::none_of(ipCidr.begin(), ipCidr.end(), [&](const auto& p) { return p.contains(*ip); })))
        return false;
    // Three states: unset asks nothing, true wants a private address, false a public one. An
    // unknown address satisfies neither true nor false.
    if (ipIsPrivate && (!ip || coreconfig::isPrivateIp(*ip) != *ipIsPrivate))
        return false;
    // Remote rule sets are downloaded and kept but not read, so nothing is in them.
    if (!ruleSet.isEmpty())
        return false;
    return true;
}

Router::Router(const Json* route, const QString& defaultOutbound) : _final(defaultOutbound) {
    if (!route)
        return;
    if (const Json* rules = coreconfig::member(*route, "rules")) {
        for (const auto& r : *rules)
            _rules.push_back(readRule(r));
    }
    if (const Json* final = coreconfig::member(*route, "final"))
        _final = QString::fromStdString(final->get<std::string>());
}

Decision Router::evaluate(const Metadata& meta, int from) const {
    for (int i = from; i < int(_rules.size()); ++i) {
        const Rule& rule = _rules[std::size_t(i)];
        if (!rule.matches(meta))
            continue;
        Decision d;
        d.rule = i;
        if (rule.action == QLatin1String("sniff")) {
            // A connection is sniffed once; later sniff rules are passed over and the walk goes on
            // with the next rule.
            if (meta.sniffed)
                continue;
            d.kind = Decision::Sniff;
            // Evaluation resumes behind this rule, so a sniff that found nothing does not come
            // back to it: rule 0 gives next 1.
            d.next = i + 1;
        } else if (rule.action == QLatin1String("reject")) {
            d.kind = Decision::Reject;
        } else if (rule.action == QLatin1String("hijack-dns")) {
            d.kind = Decision::HijackDns;
        } else if (rule.action == QLatin1String("resolve")) {
            // Nothing to look up when the host is itself an address or an earlier resolve has
            // already found one.
            if (meta.ip())
                continue;
            d.kind = Decision::Resolve;
            d.next = i + 1;
            d.server = rule.server;
        } else {
            // Takes "route" and any action not named above; kind keeps its default, Route.
            d.outbound = rule.outbound;
            d.overrideAddress = rule.overrideAddress;
            d.overridePort = rule.overridePort;
        }
        return d;
    }
    Decision d;
    d.outbound = _final;
    return d;
}

SniffState sniffTls(const QByteArray& data, Sniffed& out) {
    if (data.isEmpty())
        return SniffState::NeedMore;
    // Judged on the first byte or two, so that other protocols are turned down without waiting for
    // a whole header.
    if (quint8(data[0]) != 0x16 || (data.size() > 1 && quint8(data[1]) != 0x03))
        return SniffState::NoMatch;
    // Nine bytes are the 5-byte record header and the 4-byte handshake header.
    if (data.size() < 9)
        return SniffState::NeedMore;
    if (quint8(data[5]) != 0x01)
        return SniffState::NoMatch;
    // Only the first record is read. A record length of 512 puts its end at 517, and parsing
    // starts once all 517 bytes are here.
    qsizetype end = 5 + be16(data, 3);
    if (data.size() < end)
        return end > 16 * 1024 + 5 ? SniffState::NoMatch : SniffState::NeedMore;
    // Handshake header (4), version (2), random (32), then the variable parts.
    qsizetype at = 5 + 4 + 2 + 32;
    // Steps over one field that begins with its own length, moving at past both. It returns false
    // when the field would run over the record's end, which keeps the later reads inside data.
    auto skip = [&](int lengthBytes) {
        if (at + lengthBytes > end)
            return false;
        qsizetype n = lengthBytes == 1 ? quint8(data[at]) : be16(data, at);
        at += lengthBytes + n;
        return at <= end;
    };
    out.protocol = QStringLiteral("tls");
    // These are the session id, the cipher suites and the compression methods, with length fields
    // of 1, 2 and 1 bytes.
    if (!skip(1) || !skip(2) || !skip(1) || at + 2 > end)
        return SniffState::Match; // a hello without extensions carries no name
    // The announced length of the extensions is cut to the record's end, so the loop below cannot
    // read past it.
    qsizetype extEnd = std::min(end, at + 2 + be16(data, at));
    at += 2;
    while (at + 4 <= extEnd) {
        quint16 type = be16(data, at);
        qsizetype len = be16(data, at + 2);
        qsizetype body = at + 4;
        // Extension 0 is server_name: two bytes of list length, one of name type (0 for a host
        // name), two of name length, then the name at body + 5.
        if (type == 0 && body + 5 <= extEnd && quint8(data[body + 2]) == 0) {
            qsizetype nameLen = be16(data, body + 3);
            if (body + 5 + nameLen <= extEnd)
                out.domain = QString::fromLatin1(data.mid(body + 5, nameLen));
            break;
        }
        at = body + len;
    }
    return SniffState::Match;
}

SniffState sniffHttp(const QByteArray& data, Sniffed& out) {
    static const char* methods[] = {"GET ",     "POST ",  "HEAD ",  "PUT ",    "DELETE ",
                                    "OPTIONS ", "PATCH ", "TRACE ", "CONNECT "};
    bool method = false;
    // The words end in a space, so "GETX" is no method. Data shorter than a word but equal to its
    // beginning, such as "PO" or nothing at all, may still become one and asks for more.
    for (const char* m : methods) {
        QByteArray word(m);
        if (data.startsWith(word))
            method = true;
        else if (word.startsWith(data))
            return SniffState::NeedMore;
    }
    if (!method)
        return SniffState::NoMatch;
    // The host is looked for only in a complete head; without its blank line the wait ends after
    // 8192 bytes.
    qsizetype end = data.indexOf("\r\n\r\n");
    if (end < 0)
        return data.size() > 8192 ? SniffState::NoMatch : SniffState::NeedMore;
    out.protocol = QStringLiteral("http");
    for (const auto& line : data.left(end).split('\n')) {
        qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "host") {
            QString host = QString::fromLatin1(line.mid(colon + 1).trimmed());
            // A single colon separates a port: "example.com:8080" becomes "example.com". Text in
            // brackets or with several colons is an IPv6 address and stays as it is.
            if (!host.startsWith(QLatin1Char('[')) && host.count(QLatin1Char(':')) == 1)
                host = host.section(QLatin1Char(':'), 0, 0);
            out.domain = host;
        }
    }
    return SniffState::Match;
}

// Reads a DNS query as sent over TCP: a two-byte length, the 12-byte header, then the question's
// name.
SniffState sniffDns(const QByteArray& data, Sniffed& out) {
    if (data.size() < 2 + 12)
        return SniffState::NeedMore;
    qsizetype length = be16(data, 0);
    auto flags = quint8(data[4]);
    // The shortest query has 17 bytes: the header, a one-byte root name, type and class. The flags
    // must say query and standard opcode, with one question and no answers.
    if (length < 12 + 5 || length > 4096 || (flags & 0x80) || ((flags >> 3) & 0x0f) != 0 ||
        be16(data, 6) != 1 || be16(data, 8) != 0)
        return SniffState::NoMatch;
    QStringList labels;
    qsizetype at = 2 + 12;
    for (;;) {
        if (at >= data.size())
            return SniffState::NeedMore;
        int n = quint8(data[at]);
        if (n == 0)
            break;
        // A label has at most 63 bytes, which also turns down compression pointers, and must end
        // inside the message, whose last byte lies before 2 + length.
        if (n > 63 || at + 1 + n > 2 + length)
            return SniffState::NoMatch;
        if (at + 1 + n > data.size())
            return SniffState::NeedMore;
        labels.append(QString::fromLatin1(data.mid(at + 1, n)));
        at += 1 + n;
    }
    out.protocol = QStringLiteral("dns");
    out.domain = labels.join(QLatin1Char('.'));
    return SniffState::Match;
}

SniffState sniff(const QByteArray& data, Sniffed& out) {
    bool more = false;
    for (auto sniffer : {sniffTls, sniffHttp, sniffDns}) {
        // Each sniffer fills a fresh result, so out changes only on a match. With fewer than 14
        // bytes the answer is Match or NeedMore, because sniffDns is still waiting.
        Sniffed found;
        SniffState state = sniffer(data, found);
        if (state == SniffState::Match) {
            out = found;
            return state;
        }
        more = more || state == SniffState::NeedMore;
    }
    return more ? SniffState::NeedMore : SniffState::NoMatch;
}

} // namespace tavrin::core
