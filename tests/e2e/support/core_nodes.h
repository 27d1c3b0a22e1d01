#pragma once

// Nodes of every link kind on the internet side, served by the real tunnel core
// (TAVRIN_REAL_CORE_PROGRAM) as a server: VLESS over TLS with WebSocket or HTTP upgrade (behind
// tavrin_upgrade_front), VLESS REALITY over TCP, Trojan over TLS with WebSocket, Hysteria2 with or
// without salamander, TUIC and AnyTLS, each sending its traffic out from its own address or its exit.

#include "core_node_config.h"

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace tavrin::testing {

class CoreNode {
public:
    // The node as its description gives it, with the "nodes" leaf of the test internet when it names none.
    explicit CoreNode(tools::CoreNodeSpec spec);
    ~CoreNode();
    CoreNode(const CoreNode&) = delete;
    CoreNode& operator=(const CoreNode&) = delete;

    bool started() const { return _error.isEmpty(); }
    const QString& error() const { return _error; }
    const tools::CoreNodeSpec& spec() const { return _spec; }
    // The share link the provider gives for it, named by fragment.
    QString link(const QString& fragment = QStringLiteral("node")) const;
    // What the core (and the front) wrote so far, for a failure message.
    QString lines();
    // Ends the core with SIGKILL, as a server that dies mid-session; true once it has gone.
    bool kill();

private:
    bool waitUntilServing();

    tools::CoreNodeSpec _spec;
    QTemporaryDir _dir;
    QProcess _core;
    std::unique_ptr<QProcess> _front;
    QByteArray _output;
    QString _error;
};

} // namespace tavrin::testing
