#include "runtime/windows_sing_box_config_builder.h"

#include "base/errors.h"
#include "base/uri.h"
#include "config/build_config.h"
#include "models/core_link_values.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QUrl>

#include <algorithm>
#include <limits>
#include <string>

namespace tavrin {

// A parsed share link with its query parameters read once.
struct SingBoxLink {
    ShareUri parts;
    QHash<QString, QString> params;

    static SingBoxLink parse(const QString& text) {
        std::optional<ShareUri> parsed = ShareUri::parse(text);
        if (!parsed)
            throw FormatError(QStringLiteral("Invalid share link URI"));
        SingBoxLink link{std::move(*parsed), {}};
        for (const auto& [name, value] : link.parts.queryParameters())
            link.params.insert(name, value);
        return link;
    }

    const QString& host() const { return parts.host; }
    const QString& userInfo() const { return parts.userInfo; }
    const std::optional<int>& port() const { return parts.port; }
    int portOr(int fallback) const { return parts.port.value_or(fallback); }

    // The value of a parameter that is present; an empty value counts as present.
    std::optional<QString> param(const char* name) const {
        auto it = params.constFind(QLatin1String(name));
        if (it == params.constEnd())
            return std::nullopt;
        return *it;
    }
    // The first of names that is present.
    std::optional<QString> firstParam(std::initializer_list<const char*> names) const {
        for (const char* name : names) {
            if (auto value = param(name))
                return value;
        }
        return std::nullopt;
    }
};

namespace {

using core_link_values::LinkOutbound;

// The links reach this builder unvalidated too (a legacy profile's Hysteria2 link): one with a value
// the core refuses at start is refused here rather than handed to a core.
void refuseWhatTheCoreRefuses(const SingBoxLink& uri, LinkOutbound outbound) {
    if (auto fault = core_link_values::coreRefusal(uri.parts, outbound))
        throw ArgumentError(*fault);
}

static_assert(config::kTunnelProviderHosts.size() == 3,
              "API host, manifest and rule-set host, parent domain");
static_assert(config::kForcedProxySuffixes.size() == 7);
static_assert(config::kAdBlockHosts.size() == 3);

// The provider's host that serves the rule-set files: the second of the provider hosts.
constexpr std::string_view kRuleSetHost = config::kTunnelProviderHosts[1];

std::string str(const QString& text) {
    return json::toStd(text);
}
std::string str(std::string_view text) {
    return std::string(text);
}

template <std::size_t N> Json stringList(const std::array<std::string_view, N>& items) {
    Json list = Json::array();
    for (auto item : items)
        list.push_back(str(item));
    return list;
}

Json stringList(const QStringList& items) {
    Json list = Json::array();
    for (const QString& item : items)
        list.push_back(str(item));
    return list;
}

// The core dials a name only in its ASCII form and sends the server name as it stands, so a name in
// Unicode is written as its ASCII (IDNA) form; an address or an ASCII name stays as it is.
QString asciiName(const QString& name) {
    if (std::all_of(name.begin(), name.end(), [](QChar c) { return c.unicode() < 0x80; }))
        return name;
    const QByteArray ace = QUrl::toAce(name);
    if (ace.isEmpty())
        throw ArgumentError(QStringLiteral("Malformed host name"));
    return QString::fromLatin1(ace);
}

Json outboundHead(const char* type, const SingBoxLink& uri, int port) {
    // With no server the core has no name to verify either, and refuses the outbound at start.
    if (uri.host().isEmpty())
        throw ArgumentError(QStringLiteral("Missing server address"));
    Json out = Json::object();
    out["type"] = type;
    out["tag"] = "proxy";
    out["server"] = str(asciiName(uri.host()));
    out["server_port"] = port;
    return out;
}

QString sniLong(const SingBoxLink& uri) {
    return asciiName(uri.firstParam({"sni", "serverName", "server_name", "peer"}).value_or(uri.host()));
}
QString sniMedium(const SingBoxLink& uri) {
    return asciiName(uri.firstParam({"sni", "serverName", "server_name"}).value_or(uri.host()));
}
QString sniShort(const SingBoxLink& uri) {
    return asciiName(uri.firstParam({"sni", "server_name"}).value_or(uri.host()));
}

QString fingerprint(const SingBoxLink& uri, const char* fallback) {
    return uri.firstParam({"fp", "fingerprint"}).value_or(QString::fromLatin1(fallback));
}

QString hostHeader(const SingBoxLink& uri, const QString& sni) {
    return asciiName(uri.firstParam({"host", "authority"}).value_or(sni));
}

Json alpnList(const SingBoxLink& uri, const char* fallback) {
    Json list = Json::array();
    const QString text = uri.param("alpn").value_or(QString::fromLatin1(fallback));
    for (const QString& part : text.split(u',')) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty())
            list.push_back(str(trimmed));
    }
    return list;
}

Json utls(const QString& fp) {
    Json out = Json::object();
    out["enabled"] = true;
    out["fingerprint"] = str(fp);
    return out;
}

// The early data a link asks for in its path's query ("/p?ed=2048"): a byte count the core's
// unsigned 32-bit field holds, else nothing.
std::optional<quint32> earlyDataOf(QStringView query) {
    for (QStringView item : query.split(u'&')) {
        if (!item.startsWith(u"ed="))
            continue;
        const QStringView digits = item.mid(3);
        const bool decimal =
            !digits.isEmpty() && digits.size() <= 10 &&
            std::all_of(digits.begin(), digits.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
        const qulonglong count = decimal ? digits.toULongLong() : 0;
        if (count == 0 || count > std::numeric_limits<quint32>::max())
            return std::nullopt;
        return quint32(count);
    }
    return std::nullopt;
}

// The WebSocket-like transport of the Trojan and VLESS builders. The core sets the path as a URL
// path, so a query in it would reach the server escaped ("/p%3Fed=2048"): only the part before "?"
// is written. Of that query only WebSocket early data can be carried, in the header servers read it
// from; HTTP upgrade has none. HTTP upgrade takes its Host only from its own key.
Json headerTransport(const QString& type, const SingBoxLink& uri, const QString& sni) {
    const QString path = uri.param("path").value_or(QStringLiteral("/"));
    const qsizetype query = path.indexOf(u'?');
    Json transport = Json::object();
    transport["type"] = str(type);
    transport["path"] = str(query < 0 ? path : path.left(query));
    if (type == u"httpupgrade") {
        transport["host"] = str(hostHeader(uri, sni));
        return transport;
    }
    // A bare IPv6 address is no Host value; without one the core sends "[address]:port".
    const bool bareIpv6 =
        !uri.firstParam({"host", "authority", "sni", "serverName", "server_name", "peer"}) &&
        uri.host().contains(u':');
    if (!bareIpv6) {
        Json headers = Json::object();
        headers["Host"] = str(hostHeader(uri, sni));
        transport["headers"] = std::move(headers);
    }
    if (auto earlyData = query < 0 ? std::nullopt : earlyDataOf(QStringView(path).mid(query + 1))) {
        transport["max_early_data"] = *earlyData;
        transport["early_data_header_name"] = "Sec-WebSocket-Protocol";
    }
    return transport;
}

// TLS with SNI, the ALPN list when it is not empty, and uTLS: the Trojan and VLESS-over-ws form. Both
// transports upgrade an HTTP/1.1 request, which fails once "h2" is negotiated: of the link's list only
// "http/1.1" is offered.
Json tlsWithUtls(const SingBoxLink& uri, bool withAlpn) {
    Json tls = Json::object();
    tls["enabled"] = true;
    tls["server_name"] = str(sniLong(uri));
    if (withAlpn) {
        Json alpn = Json::array();
        for (const auto& protocol : alpnList(uri, ""))
            if (protocol == "http/1.1")
                alpn.push_back(protocol);
        if (!alpn.empty())
            tls["alpn"] = std::move(alpn);
    }
    tls["utls"] = utls(fingerprint(uri, "chrome"));
    return tls;
}

// A server that obfuscates answers only obfuscated packets. Salamander, the one kind the core speaks,
// is also meant where a link names no kind but carries a password; the core refuses another kind or
// salamander without a password at start.
std::optional<Json> hysteria2Obfs(const SingBoxLink& uri) {
    std::optional<QString> password;
    for (const char* name : {"obfs-password", "obfs_password", "obfsPassword"}) {
        password = uri.param(name);
        if (password && !password->isEmpty())
            break;
        password.reset();
    }
    const std::optional<QString> kind = uri.param("obfs");
    if (!kind && !password)
        return std::nullopt;
    if (kind && *kind != u"salamander")
        throw ArgumentError(QStringLiteral("Unsupported Hysteria2 obfuscation"));
    if (!password)
        throw ArgumentError(QStringLiteral("Missing Hysteria2 obfuscation password"));
    Json obfs = Json::object();
    obfs["type"] = "salamander";
    obfs["password"] = str(*password);
    return obfs;
}

} // namespace

Json WindowsSingBoxConfigBuilder::_buildHysteria2Outbound(const SingBoxLink& uri) {
    Json out = outboundHead("hysteria2", uri, uri.portOr(443));
    out["password"] = str(decodeUriComponent(uri.userInfo()));
    if (auto obfs = hysteria2Obfs(uri))
        out["obfs"] = std::move(*obfs);
    Json tls = Json::object();
    tls["enabled"] = true;
    tls["server_name"] = str(sniMedium(uri));
    tls["insecure"] = _isTrue(uri.param("insecure"));
    Json alpn = alpnList(uri, "h3");
    if (!alpn.empty())
        tls["alpn"] = std::move(alpn);
    out["tls"] = std::move(tls);
    return out;
}

Json WindowsSingBoxConfigBuilder::_buildTrojanOutbound(const SingBoxLink& uri) {
    refuseWhatTheCoreRefuses(uri, LinkOutbound::trojan);
    Json out = outboundHead("trojan", uri, uri.portOr(0));
    out["password"] = str(decodeUriComponent(uri.userInfo()));
    out["tls"] = tlsWithUtls(uri, true);
    out["transport"] = headerTransport(QStringLiteral("ws"), uri, sniLong(uri));
    return out;
}

Json WindowsSingBoxConfigBuilder::_buildVlessOutbound(const SingBoxLink& uri) {
    QString word = uri.firstParam({"type", "transport"}).value_or(QString()).toLower();
    if (word == u"websocket")
        word = QStringLiteral("ws");
    else if (word == u"http_upgrade")
        word = QStringLiteral("httpupgrade");
    const bool overHttp = word == u"ws" || word == u"httpupgrade";
    const bool grpc = word == u"grpc";
    refuseWhatTheCoreRefuses(uri, overHttp ? LinkOutbound::vlessOverHttp
                                  : grpc   ? LinkOutbound::vlessGrpc
                                           : LinkOutbound::vlessOther);

    Json out = outboundHead("vless", uri, uri.portOr(0));
    out["uuid"] = str(uri.userInfo());
    if (overHttp) {
        out["tls"] = tlsWithUtls(uri, true);
        out["transport"] = headerTransport(word, uri, sniLong(uri));
        return out;
    }
    const QString flow = uri.param("flow").value_or(QString()).trimmed();
    if (!grpc && !flow.isEmpty())
        out["flow"] = str(flow);
    if (!grpc)
        out["packet_encoding"] = "xudp";
    out["tls"] = tlsWithUtls(uri, false);
    if (grpc) {
        Json transport = Json::object();
        transport["type"] = "grpc";
        const QString service =
            uri.firstParam({"serviceName", "service_name", "service", "path"}).value_or(QString());
        if (!service.isEmpty())
            transport["service_name"] = str(service);
        out["transport"] = std::move(transport);
    }
    return out;
}

namespace {

Json inboundRule(const char* inbound) {
    return Json{{"inbound", Json::array({inbound})}};
}

Json outboundRule(const char* key, Json value, const char* outbound) {
    Json rule = Json::object();
    rule[key] = std::move(value);
    rule["outbound"] = outbound;
    return rule;
}

} // namespace

bool WindowsSingBoxConfigBuilder::_isTrue(const std::optional<QString>& text) {
    if (!text)
        return false;
    const QString lower = text->toLower();
    return lower == u"1" || lower == u"true" || lower == u"yes";
}

Json WindowsSingBoxConfigBuilder::buildOutbound(const QString& link) const {
    const QString trimmed = link.trimmed();
    if (trimmed.startsWith(u"anytls://"))
        return _buildAnyTlsOutbound(trimmed);
    if (trimmed.startsWith(u"tuic://"))
        return _buildTuicOutbound(trimmed);
    if (trimmed.startsWith(u"hysteria2://") || trimmed.startsWith(u"hy2://")) {
        QString normalised = trimmed;
        if (normalised.startsWith(u"hy2://"))
            normalised.replace(0, 6, QStringLiteral("hysteria2://"));
        return _buildHysteria2Outbound(SingBoxLink::parse(normalised));
    }
    const SingBoxLink uri = SingBoxLink::parse(trimmed);
    if (trimmed.startsWith(u"trojan://"))
        return _buildTrojanOutbound(uri);
    if (trimmed.startsWith(u"vless://") && uri.param("security").value_or(QString()).toLower() == u"reality")
        return _buildVlessRealityOutbound(uri);
    // Every other link is read as VLESS; the scheme is not checked on this path.
    return _buildVlessOutbound(uri);
}

Json WindowsSingBoxConfigBuilder::_buildVlessRealityOutbound(const SingBoxLink& uri) const {
    const QString uuid = uri.userInfo().trimmed();
    const QString transport = uri.firstParam({"type", "transport"}).value_or(QString()).trimmed().toLower();
    const QString publicKey =
        uri.firstParam({"pbk", "publicKey", "public_key"}).value_or(QString()).trimmed();
    if (uuid.isEmpty() || uri.host().isEmpty() || !uri.port() || transport != u"tcp" || publicKey.isEmpty())
        throw ArgumentError(QStringLiteral("Unsupported VLESS REALITY transport profile"));
    refuseWhatTheCoreRefuses(uri, LinkOutbound::vlessReality);

    Json out = outboundHead("vless", uri, *uri.port());
    out["uuid"] = str(uuid);
    const QString flow = uri.param("flow").value_or(QString()).trimmed();
    out["flow"] = flow.isEmpty() ? std::string("xtls-rprx-vision") : str(flow);
    out["packet_encoding"] = "xudp";
    Json tls = Json::object();
    tls["enabled"] = true;
    tls["server_name"] = str(sniLong(uri));
    tls["utls"] = utls(fingerprint(uri, "firefox"));
    Json reality = Json::object();
    reality["enabled"] = true;
    reality["public_key"] = str(publicKey);
    const QString shortId = uri.firstParam({"sid", "shortId", "short_id"}).value_or(QString()).trimmed();
    if (!shortId.isEmpty())
        reality["short_id"] = str(shortId);
    tls["reality"] = std::move(reality);
    out["tls"] = std::move(tls);
    return out;
}

Json WindowsSingBoxConfigBuilder::_buildTuicOutbound(const QString& link) const {
    const SingBoxLink uri = SingBoxLink::parse(link);
    const qsizetype colon = uri.userInfo().indexOf(u':');
    const QString uuid = colon < 0 ? uri.userInfo() : uri.userInfo().left(colon);
    const QString password = colon < 0 ? QString() : decodeUriComponent(uri.userInfo().mid(colon + 1));
    const QString sni = sniShort(uri);
    const bool insecure = _isTrue(uri.firstParam({"insecure", "allow_insecure"}));
    if (uuid.isEmpty() || password.isEmpty() || uri.host().isEmpty() || sni.trimmed().isEmpty() || insecure)
        throw ArgumentError(QStringLiteral("Unsupported TUIC transport profile"));
    refuseWhatTheCoreRefuses(uri, LinkOutbound::tuic);

    Json out = outboundHead("tuic", uri, uri.portOr(8448));
    out["uuid"] = str(uuid);
    out["password"] = str(password);
    out["congestion_control"] = str(uri.param("congestion_control").value_or(QStringLiteral("bbr")));
    out["udp_relay_mode"] = "native";
    Json tls = Json::object();
    tls["enabled"] = true;
    tls["server_name"] = str(sni);
    tls["insecure"] = false;
    // The core adds no ALPN of its own for TUIC, and a server offered none refuses the handshake.
    Json alpn = alpnList(uri, "h3");
    if (alpn.empty())
        alpn.push_back("h3");
    tls["alpn"] = std::move(alpn);
    out["tls"] = std::move(tls);
    return out;
}

Json WindowsSingBoxConfigBuilder::_buildAnyTlsOutbound(const QString& link) const {
    const SingBoxLink uri = SingBoxLink::parse(link);
    const QString password = decodeUriComponent(uri.userInfo());
    const QString sni = sniShort(uri);
    if (password.isEmpty() || uri.host().isEmpty() || sni.trimmed().isEmpty() ||
        _isTrue(uri.param("insecure")))
        throw ArgumentError(QStringLiteral("Unsupported AnyTLS transport profile"));

    Json out = outboundHead("anytls", uri, uri.portOr(8447));
    out["password"] = str(password);
    out["min_idle_session"] = 4;
    out["idle_session_timeout"] = "90s";
    out["idle_session_check_interval"] = "30s";
    Json tls = Json::object();
    tls["enabled"] = true;
    tls["server_name"] = str(sni);
    tls["insecure"] = false;
    out["tls"] = std::move(tls);
    return out;
}

QStringList WindowsSingBoxConfigBuilder::sanitizeNodeAddresses(const QStringList& addresses) {
    static const QRegularExpression _ipv4Octet(QStringLiteral("^(0|[1-9][0-9]{0,2})$"));
    QStringList kept;
    QSet<QString> seen;
    for (const QString& entry : addresses) {
        const QString address = entry.trimmed();
        const QStringList parts = address.split(u'.');
        if (parts.size() != 4)
            continue;
        bool valid = true;
        for (const QString& part : parts) {
            if (!_ipv4Octet.match(part).hasMatch() || part.toInt() > 255) {
                valid = false;
                break;
            }
        }
        if (!valid || seen.contains(address))
            continue;
        seen.insert(address);
        kept.push_back(address);
    }
    return kept;
}

QStringList WindowsSingBoxConfigBuilder::pingTargetAddresses(const QStringList& addresses) {
    QStringList targets;
    for (const QString& address : sanitizeNodeAddresses(addresses)) {
        if (_isPublicIpv4(address))
            targets.push_back(address);
    }
    return targets;
}

bool WindowsSingBoxConfigBuilder::_isPublicIpv4(const QString& address) {
    const QStringList parts = address.split(u'.');
    if (parts.size() != 4)
        return false;
    const int a = parts[0].toInt();
    const int b = parts[1].toInt();
    if (a == 0 || a == 10 || a == 127 || a >= 224)
        return false;
    if ((a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168) ||
        (a == 100 && b >= 64 && b <= 127))
        return false;
    return true;
}

Json WindowsSingBoxConfigBuilder::_remoteRuleSet(const char* tag, const char* file) const {
    Json set = Json::object();
    set["type"] = "remote";
    set["tag"] = tag;
    set["format"] = "binary";
    set["url"] = "https://" + str(kRuleSetHost) + "/rule-set/" + file;
    set["download_detour"] = "proxy";
    set["update_interval"] = "1h";
    return set;
}

Json WindowsSingBoxConfigBuilder::build(const QString& link, const SingBoxConfigInputs& in) const {
    const RoutingMode mode = in.routingMode.value_or(RoutingMode::standard);
    const bool blocked = mode == RoutingMode::blockedThroughVpn;
    const bool ruApps = mode == RoutingMode::russianAppsDirect;

    Json doc = Json::object();
    doc["log"] = Json{{"level", "warn"}, {"timestamp", true}};
    doc["experimental"] = Json{{"cache_file", Json{{"enabled", true}}}};

    Json dnsServer = Json::object();
    dnsServer["tag"] = "dns-remote";
    dnsServer["type"] = "tcp";
    dnsServer["server"] = str(config::kPublicResolverAddress);
    dnsServer["server_port"] = 53;
    dnsServer["detour"] = "proxy";
    // The user's queries go through the tunnel; the names the outbounds dial (the node's among them)
    // go to the system's resolver, since resolving the node through the tunnel would need the tunnel.
    Json dns = Json::object();
    dns["servers"] = Json::array({std::move(dnsServer), Json{{"tag", "dns-local"}, {"type", "local"}}});
    const bool tun = in.mainInboundKind == u"tun";
    // Behind the local proxy the domestic names are looked up at home, where they go, and only the
    // rest through the tunnel: a slow or dead resolver at the node holds up no domestic site.
    const Json domesticSuffixes = Json::array({".ru", ".su", ".рф", "xn--p1ai"});
    if (ruApps && !tun) {
        Json home = stringList(in.domesticDirectDomains);
        home.insert(home.end(), domesticSuffixes.begin(), domesticSuffixes.end());
        dns["rules"] = Json::array({Json{{"domain_suffix", std::move(home)}, {"server", "dns-local"}}});
    }
    dns["final"] = "dns-remote";
    // The TUN completes a connection before it dials the node, so an IPv6 destination a node cannot
    // carry would open and then drop: hijacked queries get no AAAA answers. IPv6 literals still go in.
    if (tun)
        dns["strategy"] = "ipv4_only";
    doc["dns"] = std::move(dns);

    Json main = Json::object();
    if (tun) {
        main["type"] = "tun";
        main["tag"] = "tun-in";
        // The core routes only the families the adapter has an address for: without the IPv6 one,
        // IPv6 would leave outside the tunnel from the user's own address.
        main["address"] = Json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"});
        main["mtu"] = 1500;
        main["stack"] = "system";
        main["auto_route"] = true;
        main["strict_route"] = mode == RoutingMode::killSwitch;
    } else {
        main["type"] = "mixed";
        main["tag"] = "mixed-in";
        main["listen"] = "127.0.0.1";
        main["listen_port"] = config::kLocalProxyPort;
    }
    Json probe = Json::object();
    probe["type"] = "mixed";
    probe["tag"] = "probe-in";
    probe["listen"] = "127.0.0.1";
    probe["listen_port"] = in.probePort;
    if (in.probePassword) {
        Json user = Json::object();
        user["username"] = "tn";
        user["password"] = str(*in.probePassword);
        probe["users"] = Json::array({std::move(user)});
    }
    doc["inbounds"] = Json::array({std::move(main), std::move(probe)});

    doc["outbounds"] = Json::array({buildOutbound(link), Json{{"type", "direct"}, {"tag", "direct"}},
                                    Json{{"type", "block"}, {"tag", "block"}}});

    // The probe inbound reaches the captive-check host through the tunnel, the nodes' port 443 directly
    // (to time a node while the tunnel carries everything else), and nothing more.
    Json rules = Json::array();
    Json captive = inboundRule("probe-in");
    captive["network"] = "tcp";
    captive["domain"] = Json::array({str(config::kCaptiveCheckHost)});
    captive["outbound"] = "proxy";
    captive["override_address"] = str(config::kCaptiveCheckHost);
    captive["override_port"] = 443;
    rules.push_back(std::move(captive));
    const QStringList targets = pingTargetAddresses(in.nodeAddresses);
    if (!targets.isEmpty()) {
        Json nodes = inboundRule("probe-in");
        nodes["network"] = "tcp";
        Json cidrs = Json::array();
        for (const QString& target : targets)
            cidrs.push_back(str(target) + "/32");
        nodes["ip_cidr"] = std::move(cidrs);
        nodes["port"] = Json::array({443});
        nodes["outbound"] = "direct";
        rules.push_back(std::move(nodes));
    }
    Json reject = inboundRule("probe-in");
    reject["action"] = "reject";
    rules.push_back(std::move(reject));
    rules.push_back(Json{{"action", "sniff"}});
    rules.push_back(Json{{"protocol", "dns"}, {"action", "hijack-dns"}});
    rules.push_back(outboundRule("domain", stringList(config::kTunnelProviderHosts), "proxy"));
    const bool split = blocked || ruApps;
    const Json forcedSuffixes =
        outboundRule("domain_suffix", stringList(config::kForcedProxySuffixes), "proxy");
    const Json extraBlocked = outboundRule("domain_suffix", stringList(in.extraBlockedDomains), "proxy");
    const Json domesticDirect = outboundRule("domain_suffix", stringList(in.domesticDirectDomains), "direct");
    // A request by name through the local proxy has no address for the IP rules below until it is
    // resolved, and after a lookup every outbound, the proxy too, dials the address found, while a
    // failed lookup ends the connection; TUN packets carry addresses. So the names the tunnel takes by
    // name are decided first and never looked up at home (an ISP's answer for a blocked site may be a
    // stub), and a name of one label (a LAN host) goes direct as it is.
    const bool byName = split && !tun;
    const auto adRules = [&] {
        if (in.adBlock) {
            rules.push_back(outboundRule("domain_suffix", stringList(config::kAdBlockSuffixes), "block"));
            rules.push_back(outboundRule("domain", stringList(config::kAdBlockHosts), "block"));
        }
    };
    if (byName) {
        // Ad names are refused before any mode rule, as always, and before a lookup.
        adRules();
        rules.push_back(outboundRule("domain_regex", Json::array({"^[^.]+$"}), "direct"));
        rules.push_back(forcedSuffixes);
        // The domestic-direct list wins over the blocked lists, as it does after a lookup.
        if (!in.domesticDirectDomains.isEmpty())
            rules.push_back(domesticDirect);
        if (blocked && !in.extraBlockedDomains.isEmpty())
            rules.push_back(extraBlocked);
        if (blocked)
            rules.push_back(outboundRule("rule_set", Json::array({"ru-blocked-site"}), "proxy"));
        Json resolve = Json{{"inbound", Json::array({"mixed-in"})}, {"action", "resolve"}};
        // In the blocked-only mode what is left goes direct unless its address says otherwise: it is
        // looked up at home, as a direct connection would be, so LAN and hosts-file names work.
        if (blocked)
            resolve["server"] = "dns-local";
        rules.push_back(std::move(resolve));
    }
    rules.push_back(outboundRule("ip_is_private", true, "direct"));
    if (!byName)
        adRules();
    Json ruleSets = Json::array();
    if (split) {
        if (!byName)
            rules.push_back(forcedSuffixes);
        rules.push_back(outboundRule("ip_cidr", Json::array({str(config::kForcedProxyNetwork)}), "proxy"));
        if (!byName && !in.domesticDirectDomains.isEmpty())
            rules.push_back(domesticDirect);
    }
    if (blocked) {
        rules.push_back(
            outboundRule("ip_cidr", Json::array({str(config::kSecondResolverAddress) + "/32"}), "proxy"));
        if (byName) {
            rules.push_back(outboundRule("rule_set", Json::array({"ru-blocked-ip"}), "proxy"));
        } else {
            if (!in.extraBlockedDomains.isEmpty())
                rules.push_back(extraBlocked);
            rules.push_back(
                outboundRule("rule_set", Json::array({"ru-blocked-site", "ru-blocked-ip"}), "proxy"));
        }
        ruleSets.push_back(_remoteRuleSet("ru-blocked-site", "geosite-ru-blocked.srs"));
        ruleSets.push_back(_remoteRuleSet("ru-blocked-ip", "geoip-ru-blocked.srs"));
    }
    if (ruApps) {
        rules.push_back(outboundRule("domain_suffix", domesticSuffixes, "direct"));
        rules.push_back(outboundRule("rule_set", "ru-ip", "direct"));
        ruleSets.push_back(_remoteRuleSet("ru-ip", "geoip-ru.srs"));
    }

    Json route = Json::object();
    route["rules"] = std::move(rules);
    if (!ruleSets.empty())
        route["rule_set"] = std::move(ruleSets);
    route["final"] = blocked ? "direct" : "proxy";
    route["auto_detect_interface"] = true;
    // Under the DNS section's "ipv4_only" the node's own name would be looked up for IPv4 alone (the
    // core hands that strategy to every lookup that names none), and a node reached by IPv6 would be
    // lost: its lookups keep both families, IPv4 first.
    if (tun)
        route["default_domain_resolver"] = Json{{"server", "dns-local"}, {"strategy", "prefer_ipv4"}};
    else
        route["default_domain_resolver"] = "dns-local";
    doc["route"] = std::move(route);
    return doc;
}

} // namespace tavrin
