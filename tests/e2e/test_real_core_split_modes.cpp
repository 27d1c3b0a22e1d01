// The split routing modes on the real tunnel core, behind its local proxy: from an empty cache.db the
// core downloads the rule sets through the node (the provider stand-in sees the node's exit address),
// and each name goes where the mode says, judged by the exit the site sees and by who asked the public
// resolver: a blocked name goes through the tunnel by name and is never looked up at home, while names
// only the hosts file or the LAN knows go direct. Ad blocking refuses an ad network's host in the core
// itself.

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

// What the public resolver's record must show for a name: anything, queries that all came through
// the node (and at least one), or none from the node.
enum class Asked { any, fromNodeOnly, neverFromNode };

// A destination (a name or an address), the exit its site sees, and who may ask for its name.
struct Path {
    const char* host;
    QString exit;
    Asked asked;
};

} // namespace

Q_DECLARE_METATYPE(Path)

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
        QTest::addColumn<QList<Path>>("paths");
        const QString node = plan::node(1);
        const QList<Path> blocked = {
            {plan::kBlockedSiteHost, node, Asked::fromNodeOnly},
            // The public resolver alone knows it: a lookup at home would show there.
            {plan::kResolverOnlyBlockedHost, node, Asked::fromNodeOnly},
            {plan::kBlockedAddress, node, Asked::any},
            {plan::kBlockedAddressHost, node, Asked::neverFromNode},
            {plan::kForcedSiteHost, node, Asked::neverFromNode},
            {plan::kOpenSiteHost, kHome, Asked::neverFromNode},
            {plan::kLanHost, kHome, Asked::neverFromNode},
            {plan::kHostsOnlyLanHost, kHome, Asked::neverFromNode},
            {plan::kOneLabelLanHost, kHome, Asked::neverFromNode},
        };
        const QList<Path> domestic = {
            {plan::kDomesticSite, kHome, Asked::any},
            {plan::kDomesticSiteHost, kHome, Asked::neverFromNode},
            {plan::kOpenSiteHost, node, Asked::fromNodeOnly},
            {plan::kOneLabelLanHost, kHome, Asked::neverFromNode},
        };
        for (const QString& program : realCorePrograms()) {
            const QString core = realCoreName(program);
            QTest::addRow("%s, blockedThroughVpn", qPrintable(core))
                << program << int(RoutingMode::blockedThroughVpn)
                << QStringList{"geosite-ru-blocked.srs", "geoip-ru-blocked.srs"} << blocked;
            QTest::addRow("%s, russianAppsDirect", qPrintable(core))
                << program << int(RoutingMode::russianAppsDirect) << QStringList{"geoip-ru.srs"} << domestic;
        }
    }
    void routesAsTheRuleSetsSay() {
        QFETCH(QString, program);
        QFETCH(int, mode);
        QFETCH(QStringList, sets);
        QFETCH(QList<Path>, paths);
        // The node asks the public resolver from its exit for the names it dials.
        tools::V2rayNodeSpec spec;
        spec.address = plan::node(1);
        spec.path = QStringLiteral("/ws");
        spec.resolver = QString(plan::kResolver);
        V2rayNode node(spec);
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
        for (const Path& path : paths) {
            const QString seen = exitThroughProxy(siteTrace(path.host));
            QVERIFY2(seen == path.exit, qPrintable(QLatin1String(path.host) + u' ' + seen + u'\n' +
                                                   withoutColours(core.output())));
            const QList<DnsQuery> asked = resolver.queriesFor(QLatin1String(path.host));
            QStringList peers;
            for (const DnsQuery& query : asked)
                peers.append(query.peer);
            const QString who = QLatin1String(path.host) + QStringLiteral(" asked by: ") + peers.join(u' ');
            if (path.asked == Asked::fromNodeOnly)
                QVERIFY2(!peers.isEmpty() && peers.count(plan::node(1)) == peers.size(), qPrintable(who));
            if (path.asked == Asked::neverFromNode)
                QVERIFY2(!peers.contains(plan::node(1)), qPrintable(who));
        }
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
