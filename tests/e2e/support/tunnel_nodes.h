#pragma once

// Tunnel nodes and endpoints for whole-road tests, on the internet side: a VLESS or Trojan node over
// WebSocket and TLS (Debian's v2ray with the "nodes" leaf) that sends its traffic out from its own
// address, and the trace service as a separate process on any address with any leaf.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include "base/json.h"
#include "node_config.h"
#include "support/address_plan.h"

#include <string>
#include <vector>

namespace tavrin::testing {

class V2rayNode {
public:
    enum Protocol { Vless, Trojan };
    // address: one of the node addresses; the node listens on port 443 there. Without a secret (the
    // VLESS user id or the Trojan password) it makes up one.
    explicit V2rayNode(Protocol protocol, const QString& address = plan::node(1),
                       const QString& path = QStringLiteral("/ws"), const QString& secret = QString());
    // A node of a world (test_world.h), with its credential and the host its link gives.
    explicit V2rayNode(const tools::V2rayNodeSpec& spec);
    ~V2rayNode();
    V2rayNode(const V2rayNode&) = delete;
    V2rayNode& operator=(const V2rayNode&) = delete;

    bool started() const { return _started; }
    QString error() const { return _error; }
    const QString& address() const { return _address; }
    // Where it sends IPv6 destinations' traffic from: node6 of its number (node addresses only).
    QString exit6() const { return spec().exit6; }
    // The name its link gives it by; empty: its address.
    const QString& host() const { return _host; }
    // Where it sends IPv4 traffic from; empty: its address.
    const QString& exit() const { return _exit; }
    // The node's name on its certificate, e.g. "n1.nodes.tavrin.test".
    QString serverName() const;
    // The share link that the application would hold for this node: to its host, else its address.
    QString link() const;
    // The "proxy" outbound for the core, as the builder writes it.
    QByteArray outboundJson() const;
    // Ends the node with SIGKILL, as a node that dies mid-session; true once it has gone.
    bool kill();
    // Whether the process still runs, and what it has written: for a failure's message.
    QString report();

private:
    void start();
    tools::V2rayNodeSpec spec() const;

    Protocol _protocol;
    QString _address, _path, _secret, _host, _exit, _resolver;
    QTemporaryDir _dir;
    QProcess _process;
    bool _started = false;
    QString _error;
};

// The trace service program on address:443 with leaf (its certificate names).
class TraceProcess {
public:
    explicit TraceProcess(const QString& address = QString::fromLatin1(plan::kTrace),
                          const QString& leaf = QStringLiteral("trace"));
    ~TraceProcess();
    bool started() const { return _started; }
    // Whether the service still runs: for a failure's message.
    QString report() const;

private:
    QProcess _process;
    bool _started = false;
};

// A VLESS node as the provider offers it: where it stands.
struct OfferedNode {
    const V2rayNode* node;
    const char* city;
    const char* country;
};

// One VLESS endpoint of a seeded profile: its address, share link and place, and the host name the
// provider gives it by (empty: its address).
struct SeedEndpoint {
    std::string address;
    std::string link;
    std::string city;
    std::string country;
    std::string host;
};

// The provider stand-in's state (ProviderStub::seed) whose world has the endpoints as its nodes "n1",
// "n2", ...: every user's configuration answer offers them as "n1-vless", "n2-vless", ... with their
// addresses as exits, and the signed manifest names them.
Json nodesSeed(const std::vector<SeedEndpoint>& endpoints);

// That state for the VLESS nodes, each offered by its host.
Json nodesSeedFor(const std::vector<OfferedNode>& nodes);

// A world of two VLESS nodes, "n1" in Helsinki and "n2" in Amsterdam on node addresses 1 and 2, with
// credentials the stand-in makes up: the nodes the application's bootstrap manifest names.
Json bootstrapNodesSeed();

// Waits until address:port accepts TCP connections on the internet side.
bool waitForListener(const QString& address, quint16 port, int limitMs = 10000);

} // namespace tavrin::testing
