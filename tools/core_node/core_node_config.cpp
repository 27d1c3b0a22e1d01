#include "core_node_config.h"

#include "node_config.h"

#include <QUrl>

#include <nlohmann/json.hpp>

namespace tavrin::tools {

namespace {

using Json = nlohmann::ordered_json;

std::string s(const QString& text) {
    return text.toStdString();
}

// Everything but letters, digits and "-._~" is escaped, so "/ws" becomes "%2Fws" and a "&" or "#"
// in a value cannot end its part of the link.
QString encoded(const QString& text) {
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// h3 is passed as true for the kinds that ride on QUIC, which then offer "h3" in ALPN; for the
// others the key is left out altogether.
Json certificate(const CoreNodeSpec& node, bool h3) {
    Json tls{{"enabled", true}, {"certificate_path", s(node.certFile)}, {"key_path", s(node.keyFile)}};
    if (h3)
        tls["alpn"] = Json::array({"h3"});
    return tls;
}

// Starts with the members every kind shares and lets the switch add the rest. A new Kind needs its
// own case here, or its inbound would go out without users.
Json inbound(const CoreNodeSpec& node) {
    Json in{{"type", s(coreNodeProtocol(node.kind))},
            {"tag", "in"},
            {"listen", s(node.address)},
            {"listen_port", 443}};
    switch (node.kind) {
    case CoreNodeSpec::vlessWs:
        // Json::array is spelled out because a braced list of pairs that start with a string
        // becomes an object. The inner braces make {"uuid": ...} and the array wraps it into a
        // list of one user.
        in["users"] = Json::array({{{"uuid", s(node.secret)}}});
        in["tls"] = certificate(node, false);
        in["transport"] = {{"type", "ws"}, {"path", s(node.path)}};
        break;
    case CoreNodeSpec::vlessHttpUpgrade:
        // The core's own HTTP-upgrade server loses a byte of some connections (it answers before it
        // takes the connection over from Go's HTTP server, whose read-ahead keeps the byte): the front
        // answers the upgrade and hands the bytes on to plain VLESS here.
        in["listen_port"] = node.innerPort;
        // No "tls" or "transport" is set, so this inbound speaks bare VLESS on innerPort, while
        // the share link still sends the client to 443 with TLS and the upgrade path.
        in["users"] = Json::array({{{"uuid", s(node.secret)}}});
        break;
    case CoreNodeSpec::vlessReality:
        // The flow has to equal the one in the share link. This kind uses neither certFile nor
        // keyFile: the "reality" block holds the private key, whose public half and short id go
        // into the link.
        in["users"] = Json::array({{{"uuid", s(node.secret)}, {"flow", "xtls-rprx-vision"}}});
        in["tls"] = {{"enabled", true},
                     {"server_name", s(node.realityServerName)},
                     {"reality",
                      {{"enabled", true},
                       {"handshake", {{"server", s(node.realityHandshakeAddress)}, {"server_port", 443}}},
                       {"private_key", s(node.realityPrivateKey)},
                       {"short_id", Json::array({s(node.realityShortId)})}}}};
        break;
    case CoreNodeSpec::trojanWs:
        in["users"] = Json::array({{{"password", s(node.secret)}}});
        in["tls"] = certificate(node, false);
        in["transport"] = {{"type", "ws"}, {"path", s(node.path)}};
        break;
    case CoreNodeSpec::hysteria2:
        in["users"] = Json::array({{{"password", s(node.secret)}}});
        if (!node.obfsPassword.isEmpty())
            in["obfs"] = {{"type", "salamander"}, {"password", s(node.obfsPassword)}};
        in["tls"] = certificate(node, true);
        break;
    case CoreNodeSpec::tuic:
        // TUIC identifies a user by id and password together; the link carries them as
        // "id:password" and names the same congestion control.
        in["users"] = Json::array({{{"uuid", s(node.secret)}, {"password", s(node.password)}}});
        in["congestion_control"] = "bbr";
        in["tls"] = certificate(node, true);
        break;
    case CoreNodeSpec::anytls:
        in["users"] = Json::array({{{"password", s(node.secret)}}});
        in["tls"] = certificate(node, false);
        break;
    }
    return in;
}

} // namespace

// The order of the tests decides: security "reality" wins over any transport, so vless with "ws"
// and "reality" gives vlessReality. An empty transport counts as "ws" for vless and trojan. Trojan
// with "httpupgrade" is absent, and the last three protocols ignore both transport and security.
std::optional<CoreNodeSpec::Kind> coreNodeKind(const QString& protocol, const QString& transport,
                                               const QString& security) {
    if (protocol == u"vless") {
        if (security == u"reality")
            return CoreNodeSpec::vlessReality;
        if (transport.isEmpty() || transport == u"ws")
            return CoreNodeSpec::vlessWs;
        if (transport == u"httpupgrade")
            return CoreNodeSpec::vlessHttpUpgrade;
        return std::nullopt;
    }
    if (protocol == u"trojan")
        return transport.isEmpty() || transport == u"ws" ? std::optional(CoreNodeSpec::trojanWs)
                                                         : std::nullopt;
    if (protocol == u"hysteria2")
        return CoreNodeSpec::hysteria2;
    if (protocol == u"tuic")
        return CoreNodeSpec::tuic;
    if (protocol == u"anytls")
        return CoreNodeSpec::anytls;
    return std::nullopt;
}

QString coreNodeProtocol(CoreNodeSpec::Kind kind) {
    switch (kind) {
    case CoreNodeSpec::vlessWs:
    case CoreNodeSpec::vlessHttpUpgrade:
    case CoreNodeSpec::vlessReality:
        return QStringLiteral("vless");
    case CoreNodeSpec::trojanWs:
        return QStringLiteral("trojan");
    case CoreNodeSpec::hysteria2:
        return QStringLiteral("hysteria2");
    case CoreNodeSpec::tuic:
        return QStringLiteral("tuic");
    case CoreNodeSpec::anytls:
        return QStringLiteral("anytls");
    }
    // Reached only by a value outside the enum, since each enumerator returns above.
    return QString();
}

bool coreNodeOverUdp(CoreNodeSpec::Kind kind) {
    return kind == CoreNodeSpec::hysteria2 || kind == CoreNodeSpec::tuic;
}

QByteArray coreServerConfig(const CoreNodeSpec& node) {
    Json exit{{"type", "direct"},
              {"tag", "exit"},
              {"inet4_bind_address", s(node.exit.isEmpty() ? node.address : node.exit)}};
    // The key is left out when empty, rather than written as an empty address.
    if (!node.exit6.isEmpty())
        exit["inet6_bind_address"] = s(node.exit6);
    // The node resolves what it dials as the machine does, the hosts file first; without a server of
    // its own the core asks the resolver of resolv.conf alone.
    const Json config{{"log", {{"level", "info"}, {"timestamp", false}}},
                      {"dns", {{"servers", Json::array({{{"type", "local"}, {"tag", "local"}}})}}},
                      {"inbounds", Json::array({inbound(node)})},
                      {"outbounds", Json::array({exit})},
                      {"route", {{"default_domain_resolver", "local"}}}};
    // default_domain_resolver refers to the DNS server by its tag, so the two "local" names must
    // change together. The ordered JSON type keeps members as inserted, so equal nodes give equal
    // bytes.
    return QByteArray::fromStdString(config.dump());
}

QString coreNodeShareLink(const CoreNodeSpec& node, const QString& fragment) {
    // Taken from address even when host is set, so the server name the client asks for does not
    // depend on the name the link gives the node by.
    const QString name = nodeServerName(node.address);
    QString user = node.secret;
    QString query;
    switch (node.kind) {
    case CoreNodeSpec::vlessWs:
    case CoreNodeSpec::trojanWs:
        query = QStringLiteral("type=ws&security=tls&sni=%1&host=%1&path=%2").arg(name, encoded(node.path));
        break;
    case CoreNodeSpec::vlessHttpUpgrade:
        query = QStringLiteral("type=httpupgrade&security=tls&sni=%1&host=%1&path=%2")
                    .arg(name, encoded(node.path));
        break;
    case CoreNodeSpec::vlessReality:
        // Names the borrowed server in sni, not the node's own name, to match server_name in the
        // inbound.
        query =
            QStringLiteral("type=tcp&security=reality&sni=%1&fp=firefox&pbk=%2&sid=%3&flow=xtls-rprx-vision")
                .arg(node.realityServerName, node.realityPublicKey, node.realityShortId);
        break;
    case CoreNodeSpec::hysteria2:
        query = QStringLiteral("sni=%1").arg(name);
        if (!node.obfsPassword.isEmpty())
            query += QStringLiteral("&obfs=salamander&obfs-password=%1").arg(encoded(node.obfsPassword));
        break;
    case CoreNodeSpec::tuic:
        // The password is escaped because it stands in front of the "@": a password "a@b" becomes
        // "a%40b" and cannot end the user part early.
        user = node.secret + QLatin1Char(':') + encoded(node.password);
        query = QStringLiteral("sni=%1&alpn=h3&congestion_control=bbr").arg(name);
        break;
    case CoreNodeSpec::anytls:
        query = QStringLiteral("sni=%1").arg(name);
        break;
    }
    // All values go through one arg() call, which fills the places in a single pass. With chained
    // calls, the "%2" of an encoded path such as "%2Fws" in the query would be taken for a place
    // marker when the fragment is filled in.
    return QStringLiteral("%1://%2@%3:443?%4#%5")
        .arg(coreNodeProtocol(node.kind), user, node.host.isEmpty() ? node.address : node.host, query,
             encoded(fragment));
}

} // namespace tavrin::tools
