// The test internet itself: its names resolve, its CA is the one the system trusts, home reaches the
// internet side only through its default routes and from its home addresses, a node sends from its own
// exits, and the machine's resolver is out of reach. The hosts file and the build values' defaults are
// held against the address plan here.

#include "config/build_config.h"
#include "support/address_plan.h"
#include "support/test_internet.h"

#include <QUrl>

#include <QDir>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslServer>
#include <QSslSocket>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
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
        InternetSide there;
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

// The routes of `ip -j ARGS` on home, or an empty list with a test warning.
QJsonArray routes(const QStringList& args) {
    QProcess ip;
    ip.start(QStringLiteral("ip"), QStringList{QStringLiteral("-j")} + args);
    if (!ip.waitForFinished(10000) || ip.exitCode() != 0) {
        qWarning("ip %s: %s", qPrintable(args.join(u' ')), ip.readAllStandardError().constData());
        return {};
    }
    return QJsonDocument::fromJson(ip.readAllStandardOutput()).array();
}

bool inPlanRanges(const QString& destination) {
    const QHostAddress address(destination.section(u'/', 0, 0));
    for (const auto& [network, length] :
         {std::pair{"192.0.2.0", 24}, {"198.51.100.0", 24}, {"203.0.113.0", 24}, {"2001:db8::", 32}})
        if (address.isInSubnet(QHostAddress(QLatin1String(network)), length))
            return true;
    return false;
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

    // A server on either family sees a connection from home come from that family's home address.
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

    // Home's own routes: each family's default through the uplink from its home address and no route to
    // the plan's ranges that is more specific (a TUN's routes would lose to it).
    void homeRoutesOnlyThroughItsDefaults() {
        for (const QString& family : {QStringLiteral("-4"), QStringLiteral("-6")}) {
            const QJsonArray main = routes({family, QStringLiteral("route"), QStringLiteral("show")});
            QVERIFY(!main.isEmpty());
            int defaults = 0;
            for (const auto& entry : main) {
                const QJsonObject route = entry.toObject();
                const QString destination = route[u"dst"].toString();
                QVERIFY2(!inPlanRanges(destination), qPrintable(destination));
                if (destination == u"default") {
                    ++defaults;
                    QCOMPARE(route[u"dev"].toString(), QLatin1String(plan::kHomeInterface));
                    QCOMPARE(route[u"prefsrc"].toString(),
                             QLatin1String(family == u"-4" ? plan::kHome : plan::kHome6));
                }
            }
            QCOMPARE(defaults, 1);
        }
    }

    // Where home sends a connection to each kind of internet address: through the uplink to the
    // internet's end, from the home address of that family.
    void homeReachesTheInternetSideThroughTheLink_data() {
        QTest::addColumn<QString>("destination");
        QTest::newRow("node") << plan::node(3);
        QTest::newRow("api") << plan::kApi;
        QTest::newRow("anchor in home's network") << plan::kAnchorSearch;
        QTest::newRow("domestic site") << plan::kDomesticSite;
        QTest::newRow("trace IPv6") << plan::kTrace6;
        QTest::newRow("node IPv6 exit") << plan::node6(3);
    }
    void homeReachesTheInternetSideThroughTheLink() {
        QFETCH(QString, destination);
        const QJsonArray got = routes({QStringLiteral("route"), QStringLiteral("get"), destination});
        QCOMPARE(got.size(), 1);
        const QJsonObject route = got.first().toObject();
        const bool v6 = QHostAddress(destination).protocol() == QAbstractSocket::IPv6Protocol;
        QCOMPARE(route[u"dev"].toString(), QLatin1String(plan::kHomeInterface));
        QCOMPARE(route[u"gateway"].toString(),
                 QLatin1String(v6 ? plan::kInternetLink6 : plan::kInternetLink));
        QCOMPARE(route[u"prefsrc"].toString(), QLatin1String(v6 ? plan::kHome6 : plan::kHome));
    }

    // Servers live on the internet side: a plan address other than home's is not home's to listen on.
    void homeHoldsNoServerAddress() {
        QTcpServer server;
        QVERIFY(!server.listen(QHostAddress(plan::node(4)), 443));
        InternetSide there;
        QVERIFY2(server.listen(QHostAddress(plan::node(4)), 443), qPrintable(server.errorString()));
    }

    // A node's socket bound to its exit on the internet side reaches a server there from that exit,
    // in either family.
    void aNodeSendsFromItsOwnExits_data() {
        QTest::addColumn<QString>("exit");
        QTest::addColumn<QString>("server");
        QTest::newRow("IPv4") << plan::node(6) << plan::kTrace;
        QTest::newRow("IPv6") << plan::node6(6) << plan::kTrace6;
    }
    void aNodeSendsFromItsOwnExits() {
        QFETCH(QString, exit);
        QFETCH(QString, server);
        QTcpServer listener;
        QTcpSocket node;
        {
            InternetSide there;
            QVERIFY(listener.listen(QHostAddress(server), 8443));
            QVERIFY(node.bind(QHostAddress(exit), 0));
        }
        node.connectToHost(QHostAddress(server), 8443);
        QVERIFY(node.waitForConnected(5000));
        QVERIFY(listener.waitForNewConnection(5000));
        QCOMPARE(listener.nextPendingConnection()->peerAddress(), QHostAddress(exit));
    }

    // The real core's TUN runs resolvectl when it finds one, and systemd-resolved answers on the system
    // bus: inside, neither is there to change the machine's DNS.
    void theMachinesResolverIsOutOfReach() {
        QVERIFY(QStandardPaths::findExecutable(QStringLiteral("resolvectl")).isEmpty());
        QVERIFY(
            QDir(QStringLiteral("/run/dbus")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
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
