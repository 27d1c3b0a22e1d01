// The test internet itself: its names resolve, its CA is the one the system trusts, and a connection
// without a bound source leaves from the home address. The hosts file and the build values' defaults
// are held against the address plan here.

#include "config/build_config.h"
#include "support/address_plan.h"
#include "support/test_internet.h"

#include <QUrl>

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
        QTest::newRow("api") << plan::kApiHost << plan::kApi;
        QTest::newRow("manifest host") << plan::kManifestHost << plan::kManifest;
        QTest::newRow("web site") << plan::kWebHost << plan::kWeb;
        QTest::newRow("web site www") << QStringLiteral("www.") + plan::kWebHost << plan::kWeb;
        QTest::newRow("captive check") << plan::kCaptiveHost << plan::kCaptive;
        QTest::newRow("trace") << plan::kTraceHost << plan::kTrace;
        QTest::newRow("anchor") << "search.domestic.test" << plan::kAnchorSearch;
        QTest::newRow("anchor social") << "social.domestic.test" << plan::kAnchorSocial;
        QTest::newRow("anchor gov") << "gov.domestic.test" << plan::kAnchorGov;
        QTest::newRow("anchor mail") << "mail.domestic.test" << plan::kAnchorMail;
        QTest::newRow("node 1") << plan::kNode1Host << plan::node(1);
        QTest::newRow("node 1 in Unicode") << QString::fromUtf8(plan::kNode1UnicodeHost) << plan::node(1);
        QTest::newRow("blocked site") << plan::kBlockedSiteHost << plan::kBlockedSite;
        QTest::newRow("open site") << plan::kOpenSiteHost << plan::kOpenSite;
        QTest::newRow("blocked address") << plan::kBlockedAddressHost << plan::kBlockedAddress;
        QTest::newRow("domestic site") << plan::kDomesticSiteHost << plan::kDomesticSite;
        QTest::newRow("LAN host") << plan::kLanHost << plan::kLanSite;
        QTest::newRow("LAN host of the hosts file") << plan::kHostsOnlyLanHost << plan::kLanSite;
        QTest::newRow("LAN host by one label") << plan::kOneLabelLanHost << plan::kLanSite;
        QTest::newRow("forced-proxy site") << plan::kForcedSiteHost << plan::kForcedSite;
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
        TinyHttps trusted(QStringLiteral("api"), QHostAddress(QLatin1String(plan::kApi)), 443);
        QVERIFY(trusted.listening);
        const Fetched ok = fetch(QStringLiteral("https://api.tavrin.test/"));
        QCOMPARE(ok.error, QNetworkReply::NoError);
        QCOMPARE(ok.status, 200);
        QCOMPARE(ok.body, QByteArray("ok"));
        QCOMPARE(trusted.peer, kHomeAddress);

        TinyHttps untrusted(QStringLiteral("untrusted-api"), QHostAddress(QLatin1String(plan::kManifest)),
                            443);
        QVERIFY(untrusted.listening);
        const Fetched refused = fetch(QStringLiteral("https://%1/").arg(QLatin1String(plan::kManifest)));
        QCOMPARE(refused.error, QNetworkReply::SslHandshakeFailedError);
    }

    // A server on either family sees a connection that binds no source come from that family's home.
    void leafCertificatesCarryAddresses_data() {
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("home");
        QTest::newRow("IPv4") << plan::kTrace << QStringLiteral("https://%1/").arg(plan::kTrace)
                              << plan::kHome;
        QTest::newRow("IPv6") << plan::kTrace6 << QStringLiteral("https://[%1]/").arg(plan::kTrace6)
                              << plan::kHome6;
    }
    void leafCertificatesCarryAddresses() {
        QFETCH(QString, address);
        QFETCH(QString, url);
        QFETCH(QString, home);
        TinyHttps trace(QStringLiteral("trace"), QHostAddress(address), 443);
        QVERIFY(trace.listening);
        QCOMPARE(fetch(url).status, 200);
        QCOMPARE(trace.peer, QHostAddress(home));
    }

    // The application runs unmodified with the default build values, so they must name the plan's hosts.
    void theBuildValuesFollowThePlan() {
        const auto text = [](std::string_view value) {
            return QString::fromUtf8(value.data(), qsizetype(value.size()));
        };
        QCOMPARE(QUrl(text(tavrin::config::kApiOrigin)).host(), QLatin1String(plan::kApiHost));
        QCOMPARE(QUrl(text(tavrin::config::kManifestUrl)).host(), QLatin1String(plan::kManifestHost));
        QCOMPARE(text(tavrin::config::kWebSiteHost), QLatin1String(plan::kWebHost));
        QCOMPARE(text(tavrin::config::kTraceAddress), QLatin1String(plan::kTrace));
        QCOMPARE(text(tavrin::config::kCaptiveCheckHost), QLatin1String(plan::kCaptiveHost));
        QCOMPARE(text(tavrin::config::kPublicResolverAddress), QLatin1String(plan::kResolver));
        QCOMPARE(text(tavrin::config::kServer1Address), plan::node(1));
        QCOMPARE(text(tavrin::config::kServer2Address), plan::node(2));
        for (std::size_t i = 0; i < tavrin::config::kBuiltinExitAddresses.size(); ++i)
            QCOMPARE(text(tavrin::config::kBuiltinExitAddresses[i]), plan::node(int(i) + 1));
    }
};

QTEST_GUILESS_MAIN(TestInternetTest)
#include "test_test_internet.moc"
