#include "support/core_nodes.h"

#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QFile>
#include <QTest>

namespace tavrin::testing {

namespace {

void endProcess(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000))
        process.kill();
    process.waitForFinished(3000);
}

} // namespace

CoreNode::CoreNode(tools::CoreNodeSpec spec) : _spec(std::move(spec)) {
    if (_spec.certFile.isEmpty()) {
        _spec.certFile = pkiFile(QStringLiteral("nodes.crt"));
        _spec.keyFile = pkiFile(QStringLiteral("nodes.key"));
    }
    const QString program = qEnvironmentVariable("TAVRIN_REAL_CORE_PROGRAM");
    if (!QFile::exists(program)) {
        _error = QStringLiteral("no real core build (TAVRIN_REAL_CORE_PROGRAM)");
        return;
    }
    const QString file = _dir.filePath(QStringLiteral("server.json"));
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly) || out.write(tools::coreServerConfig(_spec)) < 0) {
        _error = QStringLiteral("cannot write ") + file;
        return;
    }
    out.close();
    _core.setProcessChannelMode(QProcess::MergedChannels);
    // Plain lines: they go into failure messages.
    startOnInternetSide(
        _core, program,
        {QStringLiteral("run"), QStringLiteral("--disable-color"), QStringLiteral("-c"), file});
    if (_spec.kind == tools::CoreNodeSpec::vlessHttpUpgrade) {
        _front = std::make_unique<QProcess>();
        _front->setProcessChannelMode(QProcess::MergedChannels);
        startOnInternetSide(*_front, qEnvironmentVariable("TAVRIN_UPGRADE_FRONT"),
                            {QStringLiteral("--listen"), _spec.address + QStringLiteral(":443"),
                             QStringLiteral("--to"), _spec.address + u':' + QString::number(_spec.innerPort),
                             QStringLiteral("--path"), _spec.path, QStringLiteral("--host"),
                             tools::nodeServerName(_spec.address)});
    }
    if (!waitUntilServing())
        _error = QStringLiteral("the node's core does not serve:\n") + lines();
}

CoreNode::~CoreNode() {
    if (_front)
        endProcess(*_front);
    endProcess(_core);
}

bool CoreNode::waitUntilServing() {
    if (!_core.waitForStarted(5000))
        return false;
    // A QUIC server opens no TCP port: the core's own line says it serves.
    const bool started = QTest::qWaitFor(
        [&] {
            _output += _core.readAll();
            return _output.contains("sing-box started") || _core.state() == QProcess::NotRunning;
        },
        15000);
    if (!started || !_output.contains("sing-box started"))
        return false;
    if (_front && (!_front->waitForStarted(5000) || !waitForListener(_spec.address, 443)))
        return false;
    return tools::coreNodeOverUdp(_spec.kind) ||
           waitForListener(_spec.address, _front ? _spec.innerPort : quint16(443));
}

QString CoreNode::link(const QString& fragment) const {
    return tools::coreNodeShareLink(_spec, fragment);
}

QString CoreNode::lines() {
    _output += _core.readAll();
    QString text = QString::fromUtf8(_output);
    if (_front)
        text += QStringLiteral("\nfront: ") + QString::fromUtf8(_front->readAll());
    return text;
}

bool CoreNode::kill() {
    _output += _core.readAll();
    _core.kill();
    return _core.waitForFinished(3000);
}

} // namespace tavrin::testing
