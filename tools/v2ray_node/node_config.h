#pragma once

// A v2ray node of the test internet: VLESS or Trojan over WebSocket and TLS on address:443 with the
// "nodes" leaf, sending its traffic out from its own address (or its exit address) so that a server
// sees the node as the client.

#include <QByteArray>
#include <QString>

#include <optional>

namespace tavrin::tools {

struct V2rayNodeSpec {
    enum Protocol { Vless, Trojan };
    Protocol protocol = Vless;
    QString address;  // one of the 203.0.113.x node addresses, where v2ray listens and sends from
    QString exit;     // where it sends IPv4 traffic from instead; empty: address
    QString exit6;    // where it sends IPv6 destinations' traffic from; empty: it carries no IPv6
    QString host;     // the name the share link gives the node by (in the hosts file); empty: address
    QString path;     // the WebSocket path
    QString secret;   // the VLESS user id or the Trojan password
    QString certFile; // the node's certificate chain
    QString keyFile;  // and its key
    QString resolver; // a DNS server asked, from the exit, for the names the node dials; empty: the system's
};

// "vless" or "trojan"; absent for another word.
std::optional<V2rayNodeSpec::Protocol> parseNodeProtocol(const QString& word);
QString nodeProtocolName(V2rayNodeSpec::Protocol protocol);

// v2ray's configuration document for the node.
QByteArray v2rayServerConfig(const V2rayNodeSpec& node);

// The node's name on its certificate, e.g. "n1.nodes.tavrin.test" for 203.0.113.1.
QString nodeServerName(const QString& address);

// The share link the provider hands out for the node (to its host, else its address), named by
// fragment.
QString nodeShareLink(const V2rayNodeSpec& node, const QString& fragment);

} // namespace tavrin::tools
