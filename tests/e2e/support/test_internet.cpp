#include "support/test_internet.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin::testing {

bool insideTestInternet() {
    return qEnvironmentVariable("TAVRIN_TEST_INTERNET") == QLatin1String("1");
}

QString pkiDir() {
    const QString fromEnv = qEnvironmentVariable("TAVRIN_TEST_PKI");
    return fromEnv.isEmpty() ? QStringLiteral(TAVRIN_TEST_PKI_DEFAULT) : fromEnv;
}

QString pkiFile(const QString& name) {
    return pkiDir() + QLatin1Char('/') + name;
}

QSslConfiguration serverTls(const QString& leaf) {
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    const auto chain = QSslCertificate::fromPath(pkiFile(leaf + QStringLiteral(".crt")));
    QFile keyFile(pkiFile(leaf + QStringLiteral(".key")));
    if (chain.isEmpty() || !keyFile.open(QIODevice::ReadOnly)) {
        QTest::qFail(qPrintable(QStringLiteral("cannot read the %1 certificate in %2").arg(leaf, pkiDir())),
                     __FILE__, __LINE__);
        return config;
    }
    QSslKey key(&keyFile, QSsl::Ec);
    config.setLocalCertificateChain(chain);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    return config;
}

SilentHost::SilentHost(const QHostAddress& address, quint16 port) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(port);
    where.sin_addr.s_addr = htonl(address.toIPv4Address());
    _listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (_listener < 0 || ::bind(_listener, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
        ::listen(_listener, 0) != 0)
        return;
    // One connection that is never accepted fills the queue of a backlog of 0.
    _filler = ::socket(AF_INET, SOCK_STREAM, 0);
    _ok = _filler >= 0 && ::connect(_filler, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

SilentHost::~SilentHost() {
    if (_filler >= 0)
        ::close(_filler);
    if (_listener >= 0)
        ::close(_listener);
}

SilentHosts::SilentHosts(const QStringList& addresses, quint16 port) {
    for (const QString& address : addresses) {
        _hosts.push_back(std::make_unique<SilentHost>(QHostAddress(address), port));
        _ok = _hosts.back()->ok() && _ok;
    }
}

TcpListeners::TcpListeners(const QStringList& addresses, quint16 port) {
    for (const QString& address : addresses) {
        auto server = std::make_unique<QTcpServer>();
        _ok = server->listen(QHostAddress(address), port) && _ok;
        _servers.push_back(std::move(server));
    }
}

TcpListeners::~TcpListeners() = default;

QString traceExitAddress(const QString& url, const QNetworkProxy& proxy) {
    QNetworkAccessManager manager;
    manager.setProxy(proxy);
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(15000);
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 20000))
        return QStringLiteral("timeout");
    if (reply->error() != QNetworkReply::NoError)
        return QStringLiteral("error: ") + reply->errorString();
    for (const QByteArray& line : reply->readAll().split('\n'))
        if (line.startsWith("ip="))
            return QString::fromLatin1(line.mid(3));
    return QStringLiteral("no ip line");
}

} // namespace tavrin::testing
