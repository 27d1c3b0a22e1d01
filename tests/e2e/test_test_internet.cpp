// The test internet itself: its names resolve, its CA is the one the system trusts, and a connection
// without a bound source leaves from the home address.

#include "support/test_internet.h"

#include <QHostInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslServer>
#include <QSslSocket>
#include <QTest>

#include <memory>

using namespace tavrin::testing;

namespace {

// A one-answer HTTPS server: replies "ok" to every request and remembers the peer's address.
class TinyHttps {
public:
    TinyHttps(const QString& leaf, const QHostAddress& address, quint16 port) {
        _server.setSslConfiguration(serverTls(leaf));
        QObject::connect(&_server, &QSslServer::pendingConnectionAvailable, &_server, [this] {
            while (auto* socket = _server.nextPendingConnection()) {
                peer = socket->peerAddress();
                QObject::connect(socket, &QIODevice::readyRead, socket, [socket] {
                    socket->readAll();
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
                    socket->disconnectFromHost();
                });
            }
        });
        listening = _server.listen(address, port);
    }
    bool listening = false;
    QHostAddress peer;

private:
    QSslServer _server;
};

struct Fetched {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
};

Fetched fetch(const QString& url) {
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.get(QNetworkRequest(QUrl(url))));
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 10000))
        return {};
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->error(),
            reply->readAll()};
}

} // namespace

class TestInternetTest : public QObject {
    Q_OBJECT
private slots:
    void init() { TAVRIN_REQUIRE_TEST_INTERNET(); }

    void namesResolveFromTheHostsFile_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("address");
        QTest::newRow("api") << "api.tavrin.test"
                             << "192.0.2.10";
        QTest::newRow("manifest host") << "cdn.tavrin.test"
                                       << "192.0.2.11";
        QTest::newRow("anchor") << "search.domestic.test"
                                << "198.51.100.10";
        QTest::newRow("unknown") << "nowhere.invalid.test"
                                 << "";
    }
    void namesResolveFromTheHostsFile() {
        QFETCH(QString, name);
        QFETCH(QString, address);
        const QHostInfo info = QHostInfo::fromName(name);
        if (address.isEmpty()) {
            QVERIFY(info.error() != QHostInfo::NoError);
        } else {
            QCOMPARE(info.error(), QHostInfo::NoError);
            QVERIFY(info.addresses().contains(QHostAddress(address)));
        }
    }

    void theTestCaIsTrustedAndAnotherIsNot() {
        TinyHttps trusted(QStringLiteral("api"), QHostAddress(QStringLiteral("192.0.2.10")), 443);
        QVERIFY(trusted.listening);
        const Fetched ok = fetch(QStringLiteral("https://api.tavrin.test/"));
        QCOMPARE(ok.error, QNetworkReply::NoError);
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.body, QByteArray("ok"));
        QCOMPARE(trusted.peer, kHomeAddress);

        TinyHttps untrusted(QStringLiteral("untrusted-api"), QHostAddress(QStringLiteral("192.0.2.11")), 443);
        QVERIFY(untrusted.listening);
        const Fetched refused = fetch(QStringLiteral("https://192.0.2.11/"));
        QCOMPARE(refused.error, QNetworkReply::SslHandshakeFailedError);
    }

    void leafCertificatesCarryAddresses() {
        TinyHttps trace(QStringLiteral("trace"), QHostAddress(QStringLiteral("192.0.2.20")), 443);
        QVERIFY(trace.listening);
        QCOMPARE(fetch(QStringLiteral("https://192.0.2.20/")).status, 200);
    }
};

QTEST_GUILESS_MAIN(TestInternetTest)
#include "test_test_internet.moc"
