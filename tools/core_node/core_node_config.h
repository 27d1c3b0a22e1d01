#pragma once

// A node of the test internet that the real tunnel core serves, one of every link kind the client
// accepts, on address:443 with the "nodes" leaf, sending its traffic out from its own address (or its
// exit) so that a server sees the node as the client; and the share link a provider gives for it.

#include <QByteArray>
#include <QString>

#include <optional>

namespace tavrin::tools {

struct CoreNodeSpec {
    enum Kind { vlessWs, vlessHttpUpgrade, vlessReality, trojanWs, hysteria2, tuic, anytls };
    Kind kind = vlessWs;
    QString address; // one of the 203.0.113.x node addresses, where the core listens and sends from
    QString exit;    // where it sends IPv4 traffic from instead; empty: address
    QString exit6;   // where it sends IPv6 traffic from; empty: the system picks
    QString host;    // the name the share link gives the node by (in the hosts file); empty: address
    QString path = QStringLiteral("/ws"); // WebSocket or HTTP-upgrade path
    QString secret;                       // VLESS or TUIC user id; Trojan, Hysteria2 or AnyTLS password
    QString password;                     // TUIC password
    QString obfsPassword;                 // Hysteria2 salamander; empty: no obfuscation
    QString certFile, keyFile;
    // REALITY: the X25519 pair, the short id, and the TLS 1.3 server whose handshake it borrows.
    QString realityPrivateKey, realityPublicKey, realityShortId;
    QString realityServerName, realityHandshakeAddress;
    // HTTP upgrade: the core serves plain VLESS here on address, behind the upgrade front on 443.
    quint16 innerPort = 10443;
};

// The kind a world node names: "protocol" with, for VLESS, its "security" ("reality") or
// "transport" ("ws", "httpupgrade"); absent for a word the client does not accept.
std::optional<CoreNodeSpec::Kind> coreNodeKind(const QString& protocol, const QString& transport,
                                               const QString& security);
// "vless", "trojan", "hysteria2", "tuic" or "anytls".
QString coreNodeProtocol(CoreNodeSpec::Kind kind);
// Whether the kind rides on QUIC (UDP 443).
bool coreNodeOverUdp(CoreNodeSpec::Kind kind);

// The real core's configuration document for the node as a server.
QByteArray coreServerConfig(const CoreNodeSpec& node);

// The share link the provider hands out for the node (to its host, else its address), named by fragment.
QString coreNodeShareLink(const CoreNodeSpec& node, const QString& fragment);

} // namespace tavrin::tools
