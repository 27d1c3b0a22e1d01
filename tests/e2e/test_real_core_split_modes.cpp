// The split routing modes on the real tunnel core, behind its local proxy: from an empty cache.db the
// core downloads the rule sets through the node (the provider stand-in sees the node's exit address),
// and a destination in a set goes as the set says while one in no set follows the mode's final route.
// Names are resolved by the public resolver through the tunnel, never at home for a blocked name. Ad
// blocking refuses an ad network's host in the core itself.

#include "config/build_config.h"
#include "runtime/windows_sing_box_config_builder.h"
#include "support/core_runner.h"
#include "support/provider_stub.h"
#include "support/real_core.h"
#include "support/split_sites.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QDir>
#include <QFile>
#include <QNetworkProxy>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace tavrin::resolver;

namespace {

const QString kHome = QString(plan::kHome);

// The exit the trace answer at url sees through the core's local proxy, which resolves the names.
QString exitThroughProxy(const QString& url) {
    return traceExitAddress(url, QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"),
                                               quint16(config::kLocalProxyPort)));
}

} // namespace

class RealCoreSplitModesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_REAL_CORE();
        QVERIFY2(QDir(qEnvironmentVariable("TAVRIN_RULE_SETS")).exists(),
                 "TAVRIN_RULE_SETS is not set: the rule sets were not compiled at configure time");
    }

    void routesAsTheRuleSetsSay_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("sets");
        // url -> the exit address the site sees
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<QStringList>("exits");
        const QString node = plan::node(1);
        for (const QString& program : realCorePrograms()) {
            const QString core = realCoreName(program);
            QTest::addRow("%s, blockedThroughVpn", qPrintable(core))
                << program << int(RoutingMode::blockedThroughVpn)
                << QStringList{"geosite-ru-blocked.srs", "geoip-ru-blocked.srs"}
                << QStringList{siteTrace(plan::kBlockedSiteHost), siteTrace(plan::kBlockedAddress),
                               siteTrace(plan::kOpenSiteHost)}
                << QStringList{node, node, kHome};
            QTest::addRow("%s, russianAppsDirect", qPrintable(core))
                << program << int(RoutingMode::russianAppsDirect) << QStringList{"geoip-ru.srs"}
                << QStringList{siteTrace(plan::kDomesticSite), siteTrace(plan::kOpenSiteHost)}
                << QStringList{kHome, node};
        }
    }
    void routesAsTheRuleSetsSay() {
        QFETCH(QString, program);
        QFETCH(int, mode);
        QFETCH(QStringList, sets);
        QFETCH(QStringList, urls);
        QFETCH(QStringList, exits);
        V2rayNode node(V2rayNode::Vless, plan::node(1));
        QVERIFY2(node.started(), qPrintable(node.error()));
        ProviderStub stub;
        QVERIFY2(stub.started(), qPrintable(stub.error()));
        SplitSites sites;
        QVERIFY2(sites.started(), qPrintable(sites.error()));
        const DnsResolver& resolver = sites.resolver();

        SingBoxConfigInputs inputs;
        inputs.mainInboundKind = QStringLiteral("system_proxy");
        inputs.nodeAddresses = {plan::node(1)};
        inputs.probePort = CoreRunner::freePort();
        inputs.routingMode = RoutingMode(mode);
        const Json document = WindowsSingBoxConfigBuilder().build(node.link(), inputs);
        CoreRunner core(program);
        // A first start: no cache holds the sets, so the start waits for their download.
        QVERIFY(!QFile::exists(QDir(core.workDir()).filePath(QStringLiteral("cache.db"))));
        QVERIFY2(core.start(nlohmann::ordered_json::parse(document.dump()), 60000),
                 qPrintable(core.output()));

        const Json requests = stub.requests();
        for (const QString& set : sets) {
            Json download;
            for (const Json& request : requests)
                if (request.value("path", "") == "/rule-set/" + set.toStdString())
                    download = request;
            QVERIFY2(download.is_object(), qPrintable(set + u' ' + QString::fromStdString(requests.dump())));
            QCOMPARE(QString::fromStdString(download.value("peer", "")), plan::node(1));
        }
        for (qsizetype i = 0; i < urls.size(); ++i)
            QVERIFY2(exitThroughProxy(urls[i]) == exits[i],
                     qPrintable(urls[i] + u' ' + exitThroughProxy(urls[i]) + u'\n' + core.output()));
        // Names are looked up at the public resolver through the node; a blocked one never from home.
        const QList<DnsQuery> open = resolver.queriesFor(QLatin1String(plan::kOpenSiteHost));
        QVERIFY(!open.isEmpty());
        for (const DnsQuery& query : open + resolver.queriesFor(QLatin1String(plan::kBlockedSiteHost)))
            QCOMPARE(query.peer, plan::node(1));
        QVERIFY(QFile::exists(QDir(core.workDir()).filePath(QStringLiteral("cache.db"))));
        QCOMPARE(core.terminate(), 0);
    }

    // Ad blocking in the standard mode: an ad network's host is refused by the core itself, and
    // everything else still leaves through the node.
    void blocksAdHosts() {
        V2rayNode node(V2rayNode::Vless, plan::node(1));
        QVERIFY2(node.started(), qPrintable(node.error()));
        TraceProcess site(QLatin1String(plan::kOpenSite), QStringLiteral("sites"));
        QVERIFY(site.started());
        SingBoxConfigInputs inputs;
        inputs.mainInboundKind = QStringLiteral("system_proxy");
        inputs.nodeAddresses = {plan::node(1)};
        inputs.probePort = CoreRunner::freePort();
        inputs.routingMode = RoutingMode::standard;
        inputs.adBlock = true;
        const Json document = WindowsSingBoxConfigBuilder().build(node.link(), inputs);
        CoreRunner core(qEnvironmentVariable("TAVRIN_REAL_CORE_PROGRAM"));
        QVERIFY2(core.start(nlohmann::ordered_json::parse(document.dump()), 60000),
                 qPrintable(core.output()));
        QCOMPARE(exitThroughProxy(siteTrace(plan::kOpenSiteHost)), plan::node(1));
        QVERIFY(exitThroughProxy(QStringLiteral("https://ads.doubleclick.net/")).startsWith(u"error"));
        // "connection: open connection to ads.doubleclick.net:443 using outbound/block[block]: ..."
        QVERIFY2(!core.lines()
                      .filter(QStringLiteral("to ads.doubleclick.net:443 using outbound/block[block]"))
                      .isEmpty(),
                 qPrintable(withoutColours(core.output())));
        QCOMPARE(core.terminate(), 0);
    }
};

QTEST_GUILESS_MAIN(RealCoreSplitModesTest)
#include "test_real_core_split_modes.moc"
