/*
 * Turns a V2rayNodeSpec into the two documents that must agree about a node: the JSON v2ray runs
 * and the share link a client dials. Both fix port 443, WebSocket and TLS, and take protocol, path
 * and secret from the same spec, so a change on one side needs its match on the other. Nothing
 * here opens a file or keeps state; the certificate paths are only written into the JSON for v2ray
 * to read.
 */
#include "node_config.h"

#include <QUrl>

#include <nlohmann/json.hpp>

namespace tavrin::tools {

// The match is exact and case-sensitive: "VLESS" or an empty word gives nullopt.
std::optional<V2rayNodeSpec::Protocol> parseNodeProtocol(const QString& word) {
    if (word == QLatin1String("vless"))
        return V2rayNodeSpec::Vless;
    if (word == QLatin1String("trojan"))
        return V2rayNodeSpec::Trojan;
    return std::nullopt;
}

QString nodeProtocolName(V2rayNodeSpec::Protocol protocol) {
    return protocol == V2rayNodeSpec::Vless ? QStringLiteral("vless") : QStringLiteral("trojan");
}

QByteArray v2rayServerConfig(const V2rayNodeSpec& node) {
    using nlohmann::ordered_json;
    const bool vless = node.protocol == V2rayNodeSpec::Vless;
    ordered_json client = vless ? ordered_json{{"id", node.secret.toStdString()}}
                                : ordered_json{{"password", node.secret.toStdString()}};
    ordered_json settings{{"clients", ordered_json::array({client})}};
    // v2ray rejects a VLESS inbound whose settings do not say decryption "none"; Trojan has no
    // such setting.
    if (vless)
        settings["decryption"] = "none";
    const ordered_json certificate{{"certificateFile", node.certFile.toStdString()},
                                   {"keyFile", node.keyFile.toStdString()}};
    // The node's traffic leaves from its own address (or its exit), so a server sees the node as the
    // client.
    const QString exit = node.exit.isEmpty() ? node.address : node.exit;
    ordered_json freedom{{"protocol", "freedom"}, {"sendThrough", exit.toStdString()}};
    // v2ray's own DNS client sends its queries through the outbound, so the server sees them come
    // from the exit; a name it cannot resolve falls back to the system's resolver.
    if (!node.resolver.isEmpty())
        freedom["settings"] = {{"domainStrategy", "UseIPv4"}};
    // v2ray sends traffic that no routing rule matches to the first outbound, so this one must
    // stay ahead of exit6.
    ordered_json outbounds = ordered_json::array({freedom});
    ordered_json config{
        {"log", {{"loglevel", "warning"}}},
        {"inbounds",
         ordered_json::array({{{"listen", node.address.toStdString()},
                               {"port", 443},
                               {"protocol", nodeProtocolName(node.protocol).toStdString()},
                               {"settings", settings},
                               {"streamSettings",
                                {{"network", "ws"},
                                 {"security", "tls"},
                                 {"tlsSettings", {{"certificates", ordered_json::array({certificate})}}},
                                 {"wsSettings", {{"path", node.path.toStdString()}}}}}}})},
        {"outbounds", outbounds}};
    // Works together with the domainStrategy above: without it, freedom would leave the names it
    // dials to the system's resolver.
    if (!node.resolver.isEmpty())
        config["dns"] = {{"servers", ordered_json::array({node.resolver.toStdString()})}};
    // "::/0" matches IPv6 destinations only, so IPv4 traffic keeps the first outbound. The rule
    // finds its outbound by tag, so both "exit6" strings must stay equal.
    if (!node.exit6.isEmpty()) {
        config["outbounds"].push_back(
            {{"protocol", "freedom"}, {"tag", "exit6"}, {"sendThrough", node.exit6.toStdString()}});
        config["routing"] = {{"rules", ordered_json::array({{{"type", "field"},
                                                             {"ip", ordered_json::array({"::/0"})},
                                                             {"outboundTag", "exit6"}}})}};
    }
    return QByteArray::fromStdString(config.dump());
}

QString nodeServerName(const QString& address) {
    return QStringLiteral("n%1.nodes.tavrin.test").arg(address.section(QLatin1Char('.'), 3));
}

QString nodeShareLink(const V2rayNodeSpec& node, const QString& fragment) {
    const QString query =
        QStringLiteral("type=ws&security=tls&sni=%1&host=%1&path=%2")
            .arg(nodeServerName(node.address), QString::fromLatin1(QUrl::toPercentEncoding(node.path)));
    // The query already holds escapes such as %2Fws for "/ws". One arg call with all five values
    // substitutes in a single pass; chained calls would take that %2 for a place marker and spoil
    // the link.
    return QStringLiteral("%1://%2@%3:443?%4#%5")
        .arg(nodeProtocolName(node.protocol), node.secret, node.host.isEmpty() ? node.address : node.host,
             query, QString::fromLatin1(QUrl::toPercentEncoding(fragment)));
}

} // namespace tavrin::tools
