#include "support/provider_stub.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTest>

#include <memory>

namespace tavrin::testing {

QString ProviderStub::program() {
    return qEnvironmentVariable("TAVRIN_PROVIDER_STUB");
}

ProviderStub::ProviderStub(QStringList extraArgs) {
    if (program().isEmpty()) {
        _error = QStringLiteral("TAVRIN_PROVIDER_STUB is not set");
        return;
    }
    if (!extraArgs.contains(QStringLiteral("--control")))
        extraArgs << QStringLiteral("--control") << QStringLiteral("127.0.0.1:0");
    // The rule sets the real core compiled at configure time, at the paths the document names.
    if (const QString sets = qEnvironmentVariable("TAVRIN_RULE_SETS");
        !sets.isEmpty() && !extraArgs.contains(QStringLiteral("--rule-sets")))
        extraArgs << QStringLiteral("--rule-sets") << sets;
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process.start(program(), extraArgs);
    static const QRegularExpression ready(QStringLiteral("^provider_stub ready .* control=[^ ]+:(\\d+)"));
    QByteArray seen;
    const bool ok = QTest::qWaitFor(
        [&] {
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
    QNetworkAccessManager manager;
    QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(_controlPort).arg(path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const QByteArray payload = body.is_null() ? QByteArray() : json::dump(body);
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, payload));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000) ||
        reply->error() != QNetworkReply::NoError) {
        qWarning("provider stub control %s %s failed: %s", method.constData(), qPrintable(path),
                 qPrintable(reply->errorString()));
        return Json();
    }
    return Json::parse(reply->readAll().toStdString(), nullptr, false);
}

Json ProviderStub::requests() {
    const Json answer = control("GET", QStringLiteral("/control/requests"));
    return answer.is_object() ? answer.value("requests", Json::array()) : Json::array();
}

Json ProviderStub::lastRequest(const QString& path) {
    const Json all = requests();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        if ((*it)["path"] == path.toStdString())
            return *it;
    }
    return Json();
}

} // namespace tavrin::testing
