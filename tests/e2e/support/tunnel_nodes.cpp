#include "support/tunnel_nodes.h"

#include "support/test_internet.h"

#include <QFile>
#include <QTcpSocket>
#include <QTest>
#include <QUuid>

#include <nlohmann/json.hpp>

namespace tavrin::testing {

bool waitForListener(const QString& address, quint16 port, int limitMs) {
    return QTest::qWaitFor(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(address, port);
            return probe.waitForConnected(200);
        },
        limitMs);
}

V2rayNode::V2rayNode(Protocol protocol, const QString& address, const QString& path)
    : _protocol(protocol), _address(address), _path(path),
      _secret(protocol == Vless ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                                : QUuid::createUuid().toString(QUuid::Id128)) {
    using nlohmann::ordered_json;
    ordered_json client = protocol == Vless ? ordered_json{{"id", _secret.toStdString()}}
                                            : ordered_json{{"password", _secret.toStdString()}};
    ordered_json settings{{"clients", ordered_json::array({client})}};
    if (protocol == Vless)
        settings["decryption"] = "none";
    ordered_json config{
        {"log", {{"loglevel", "warning"}}},
        {"inbounds", ordered_json::array(
                         {{{"listen", address.toStdString()},
                           {"port", 443},
                           {"protocol", protocol == Vless ? "vless" : "trojan"},
                           {"settings", settings},
                           {"streamSettings",
                            {{"network", "ws"},
                             {"security", "tls"},
                             {"tlsSettings",
                              {{"certificates",
                                ordered_json::array(
                                    {{{"certificateFile", pkiFile(QStringLiteral("nodes.crt")).toStdString()},
                                      {"keyFile", pkiFile(QStringLiteral("nodes.key")).toStdString()}}})}}},
                             {"wsSettings", {{"path", path.toStdString()}}}}}}})},
        // The node's traffic leaves from its own address, so a server sees the node as the client.
        {"outbounds",
         ordered_json::array({{{"protocol", "freedom"}, {"sendThrough", address.toStdString()}}})}};
    QString file = _dir.filePath(QStringLiteral("node.json"));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(QByteArray::fromStdString(config.dump())) < 0) {
        _error = QStringLiteral("cannot write ") + file;
        return;
    }
    out.close();
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.start(QStringLiteral("v2ray"), {QStringLiteral("-config"), file});
    if (!_process.waitForStarted(5000)) {
        _error = QStringLiteral("v2ray does not start: ") + _process.errorString();
        return;
    }
    _started = waitForListener(address, 443);
    if (!_started)
        _error = QStringLiteral("v2ray does not listen: ") + QString::fromUtf8(_process.readAll());
}

V2rayNode::~V2rayNode() {
    _process.terminate();
    if (!_process.waitForFinished(3000))
        _process.kill();
    _process.waitForFinished(3000);
}

bool V2rayNode::kill() {
    _process.kill();
    return _process.waitForFinished(3000);
}

QString V2rayNode::serverName() const {
    return QStringLiteral("n%1.nodes.tavrin.test").arg(_address.section(QLatin1Char('.'), 3));
}

QString V2rayNode::link() const {
    QString query = QStringLiteral("type=ws&security=tls&sni=%1&host=%1&path=%2")
                        .arg(serverName(), QString::fromLatin1(QUrl::toPercentEncoding(_path)));
    return QStringLiteral("%1://%2@%3:443?%4#node")
        .arg(_protocol == Vless ? QStringLiteral("vless") : QStringLiteral("trojan"), _secret, _address,
             query);
}

QByteArray V2rayNode::outboundJson() const {
    nlohmann::ordered_json outbound{{"type", _protocol == Vless ? "vless" : "trojan"},
                                    {"tag", "proxy"},
                                    {"server", _address.toStdString()},
                                    {"server_port", 443}};
    outbound[_protocol == Vless ? "uuid" : "password"] = _secret.toStdString();
    outbound["tls"] = {{"enabled", true}, {"server_name", serverName().toStdString()}};
    outbound["transport"] = {
        {"type", "ws"}, {"path", _path.toStdString()}, {"headers", {{"Host", serverName().toStdString()}}}};
    return QByteArray::fromStdString(outbound.dump());
}

TraceProcess::TraceProcess(const QString& address, const QString& leaf) {
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start(
        qEnvironmentVariable("TAVRIN_TRACE_SERVICE"),
        {QStringLiteral("--listen"), address + QStringLiteral(":443"), QStringLiteral("--leaf"), leaf});
    _started = _process.waitForStarted(5000) && waitForListener(address, 443);
}

TraceProcess::~TraceProcess() {
    _process.terminate();
    if (!_process.waitForFinished(3000))
        _process.kill();
}

} // namespace tavrin::testing
