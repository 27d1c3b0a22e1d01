#include "support/provider_stub.h"

#include <QRegularExpression>
#include <QTest>

#include <memory>

namespace tavrin::testing {

QString ProviderStub::program() {
    return qEnvironmentVariable("TAVRIN_PROVIDER_STUB");
}

ProviderStub::ProviderStub(QStringList extraArgs, Side side) : _side(side) {
    if (program().isEmpty()) {
        _error = QStringLiteral("TAVRIN_PROVIDER_STUB is not set");
        return;
    }
    // Port 0 lets the system choose a free port, so the real number is known only from the ready
    // line read below.
    if (!extraArgs.contains(QStringLiteral("--control")))
        extraArgs << QStringLiteral("--control") << QStringLiteral("127.0.0.1:0");
    // The rule sets the real core compiled at configure time, at the paths the document names.
    if (const QString sets = qEnvironmentVariable("TAVRIN_RULE_SETS");
        !sets.isEmpty() && !extraArgs.contains(QStringLiteral("--rule-sets")))
        extraArgs << QStringLiteral("--rule-sets") << sets;
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (side == Side::internet)
        startOnInternetSide(_process, program(), extraArgs);
    else
        _process.start(program(), extraArgs);
    static const QRegularExpression ready(QStringLiteral("^provider_stub ready .* control=[^ ]+:(\\d+)"));
    QByteArray seen;
    const bool ok = QTest::qWaitFor(
        [&] {
            // Output may arrive in pieces, so it is gathered until a newline shows the port number
            // is complete. An early exit also ends the wait with success, hence the separate match
            // check.
            seen += _process.readAllStandardOutput();
            return seen.contains('\n') || _process.state() == QProcess::NotRunning;
        },
        15000);
    const auto match = ready.match(QString::fromUtf8(seen));
    if (!ok || !match.hasMatch()) {
        _error = QStringLiteral("the stand-in did not start: %1").arg(QString::fromUtf8(seen));
        _process.kill();
        _process.waitForFinished(5000);
        return;
    }
    _controlPort = quint16(match.captured(1).toUInt());
}

ProviderStub::~ProviderStub() {
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.terminate();
    if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

Json ProviderStub::control(const QByteArray& method, const QString& path, const Json& body) {
    if (!started()) {
        qWarning("provider stub control %s %s: not started", method.constData(), qPrintable(path));
        return Json();
    }
    // The control endpoint is on its side's loopback, out of the routes between the sides.
    const PlainAnswer answer = plainRequest(_side, method, QHostAddress::LocalHost, _controlPort, path,
                                            body.is_null() ? QByteArray() : json::dump(body));
    if (answer.status < 200 || answer.status > 299) {
        qWarning("provider stub control %s %s failed: status %d %s", method.constData(), qPrintable(path),
                 answer.status, answer.body.constData());
        return Json();
    }
    // With exceptions off, a malformed body gives a discarded value, not null; requests() treats
    // it as an empty list through its is_object() check.
    return Json::parse(answer.body.toStdString(), nullptr, false);
}

Json ProviderStub::requests() {
    const Json answer = control("GET", QStringLiteral("/control/requests"));
    return answer.is_object() ? answer.value("requests", Json::array()) : Json::array();
}

Json ProviderStub::lastRequest(const QString& path) {
    const Json all = requests();
    // The list is oldest first, so walking it backwards finds the newest match.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if ((*it)["path"] == path.toStdString())
            return *it;
    }
    return Json();
}

} // namespace tavrin::testing
