#include "support/tunnel_nodes.h"

#include "support/test_internet.h"

#include <QFile>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>

#include <nlohmann/json.hpp>

namespace tavrin::testing {

// Each try uses a new socket and waits up to 200 ms, and qWaitFor repeats it until limitMs has
// passed. The guard ends before the wait, because only making the socket needs the internet side.
bool waitForListener(const QString& address, quint16 port, int limitMs) {
    return QTest::qWaitFor(
        [&] {
            QTcpSocket probe;
            {
                InternetSide there;
                probe.connectToHost(QHostAddress(address), port);
            }
            return probe.waitForConnected(200);
        },
        limitMs);
}

V2rayNode::V2rayNode(const tools::V2rayNodeSpec& spec)
    : _protocol(spec.protocol == tools::V2rayNodeSpec::Vless ? Vless : Trojan), _address(spec.address),
      _path(spec.path), _secret(spec.secret), _host(spec.host), _exit(spec.exit), _resolver(spec.resolver) {
    start();
}

V2rayNode::V2rayNode(Protocol protocol, const QString& address, const QString& path, const QString& secret)
    : _protocol(protocol), _address(address), _path(path), _secret(secret) {
    start();
}

void V2rayNode::start() {
    // Must come before spec(), which copies the secret into the configuration. VLESS gets a UUID
    // with hyphens, 36 characters; Trojan gets one as 32 hex digits.
    if (_secret.isEmpty())
        _secret = _protocol == Vless ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                     : QUuid::createUuid().toString(QUuid::Id128);
    QString file = _dir.filePath(QStringLiteral("node.json"));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(tools::v2rayServerConfig(spec())) < 0) {
        _error = QStringLiteral("cannot write ") + file;
        return;
    }
    out.close();
    _process.setProcessChannelMode(QProcess::MergedChannels);
    startOnInternetSide(_process, QStringLiteral("v2ray"), {QStringLiteral("-config"), file});
    if (!_process.waitForStarted(5000)) {
        _error = QStringLiteral("v2ray does not start: ") + _process.errorString();
        return;
    }
    // A running process is not enough: the node counts as started once port 443 accepts a
    // connection.
    _started = waitForListener(_address, 443);
    if (!_started)
        _error = QStringLiteral("v2ray does not listen: ") + QString::fromUtf8(_process.readAll());
}

// Asks first, forces after 3 seconds, and waits once more so that the process has ended before
// _dir removes its folder.
V2rayNode::~V2rayNode() {
    _process.terminate();
    if (!_process.waitForFinished(3000))
        _process.kill();
    _process.waitForFinished(3000);
}

// Waiting here lets QProcess see the end, so a later report() says "crashed", its word for a
// process ended by a signal.
bool V2rayNode::kill() {
    _process.kill();
    return _process.waitForFinished(3000);
}

namespace {
QString stateOf(const QProcess& process) {
    if (process.state() == QProcess::Running)
        return QStringLiteral("running");
    return process.exitStatus() == QProcess::CrashExit
               ? QStringLiteral("crashed")
               : QStringLiteral("ended with %1").arg(process.exitCode());
}
} // namespace

// readAll empties the buffer, so a second report holds only what was written since the first.
QString V2rayNode::report() {
    return QStringLiteral("v2ray node %1 %2:\n").arg(_address, stateOf(_process)) +
           QString::fromUtf8(_process.readAll());
}

QString V2rayNode::serverName() const {
    return tools::nodeServerName(_address);
}

tools::V2rayNodeSpec V2rayNode::spec() const {
    tools::V2rayNodeSpec spec;
    spec.protocol = _protocol == Vless ? tools::V2rayNodeSpec::Vless : tools::V2rayNodeSpec::Trojan;
    spec.address = _address;
    // The node's number is the fourth part of its address, index 3 for section: an address ending
    // in .2 gives node6(2). Other addresses leave exit6 at its default.
    if (_address.startsWith(QLatin1String(plan::kNodeNetwork) + QLatin1Char('.')))
        spec.exit6 = plan::node6(_address.section(QLatin1Char('.'), 3).toInt());
    spec.exit = _exit;
    spec.host = _host;
    spec.path = _path;
    spec.secret = _secret;
    spec.resolver = _resolver;
    spec.certFile = pkiFile(QStringLiteral("nodes.crt"));
    spec.keyFile = pkiFile(QStringLiteral("nodes.key"));
    return spec;
}

Json nodesSeed(const std::vector<SeedEndpoint>& endpoints) {
    Json nodes = Json::array();
    // Names follow the position, starting at n1, so reordering the endpoints renames the nodes.
    int n = 0;
    for (const SeedEndpoint& endpoint : endpoints) {
        nodes.push_back(Json{{"name", "n" + std::to_string(++n)},
                             {"protocol", "vless"},
                             {"address", endpoint.address},
                             {"link", endpoint.link},
                             {"city", endpoint.city},
                             {"country", endpoint.country}});
        if (!endpoint.host.empty())
            nodes.back()["host"] = endpoint.host;
    }
    return Json{{"nodes", nodes}};
}

Json nodesSeedFor(const std::vector<OfferedNode>& nodes) {
    std::vector<SeedEndpoint> endpoints;
    // SeedEndpoint is five strings in a row, so a changed order here would still compile and fill
    // the wrong fields. nodesSeed writes "vless" for each entry, so the nodes offered must be
    // VLESS ones.
    for (const OfferedNode& offered : nodes)
        endpoints.push_back({offered.node->address().toStdString(), offered.node->link().toStdString(),
                             offered.city, offered.country, offered.node->host().toStdString()});
    return nodesSeed(endpoints);
}

Json bootstrapNodesSeed() {
    const auto vless = [](int n, const char* city, const char* country) {
        return Json{{"name", "n" + std::to_string(n)},
                    {"protocol", "vless"},
                    {"address", plan::node(n).toStdString()},
                    {"city", city},
                    {"country", country}};
    };
    return Json{{"nodes", Json::array({vless(1, "Helsinki", "FI"), vless(2, "Amsterdam", "NL")})}};
}

QString V2rayNode::link() const {
    return tools::nodeShareLink(spec(), QStringLiteral("node"));
}

QByteArray V2rayNode::outboundJson() const {
    nlohmann::ordered_json outbound{{"type", _protocol == Vless ? "vless" : "trojan"},
                                    {"tag", "proxy"},
                                    {"server", _address.toStdString()},
                                    {"server_port", 443}};
    outbound[_protocol == Vless ? "uuid" : "password"] = _secret.toStdString();
    // The connection goes to the bare address, while TLS and the Host header carry the name that
    // stands on the certificate.
    outbound["tls"] = {{"enabled", true}, {"server_name", serverName().toStdString()}};
    outbound["transport"] = {
        {"type", "ws"}, {"path", _path.toStdString()}, {"headers", {{"Host", serverName().toStdString()}}}};
    return QByteArray::fromStdString(outbound.dump());
}

TraceProcess::TraceProcess(const QString& address, const QString& leaf) {
    // Error output goes straight to the test's own, so report() has only the state to give.
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    startOnInternetSide(
        _process, qEnvironmentVariable("TAVRIN_TRACE_SERVICE"),
        {QStringLiteral("--listen"), address + QStringLiteral(":443"), QStringLiteral("--leaf"), leaf});
    _started = _process.waitForStarted(5000) && waitForListener(address, 443);
}

QString TraceProcess::report() const {
    return QStringLiteral("trace service ") + stateOf(_process);
}

TraceProcess::~TraceProcess() {
    _process.terminate();
    // No second wait is needed after the kill: the QProcess destructor waits for the end itself.
    if (!_process.waitForFinished(3000))
        _process.kill();
}

} // namespace tavrin::testing
