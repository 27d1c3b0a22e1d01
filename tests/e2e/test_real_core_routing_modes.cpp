// Each routing mode on the whole road with the real tunnel core behind the system proxy: the runtime
// reads the mode, the ad-blocking switch and the provider's cached route lists from the user's
// preferences, the core starts on that document (downloading the split modes' rule sets through the
// node), the exit check sees the node, and a site reached through the local proxy leaves from where
// the mode and the lists say. The kill switch keeps a site off the home address once the node is gone.

#include "config/build_config.h"
#include "models/routing_mode.h"
#include "runtime/route_lists.h"
#include "services/settings_service.h"
#include "support/road_engine.h"
#include "support/run_until_done.h"
#include "support/split_sites.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QNetworkProxy>
#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

const QString kHome = QString(plan::kHome);
const QString kNode = plan::node(1);

// A site and the exit it must see.
struct Route {
    QString url;
    QString exit;
};

// What the system proxy gives an application: the core's local proxy, which gets the names.
QString exitThroughLocalProxy(const QString& url) {
    return traceExitAddress(url, QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                               quint16(config::kLocalProxyPort)));
}

QString listJson(const QStringList& domains) {
    return domains.isEmpty()
               ? QStringLiteral("[]")
               : QStringLiteral("[\"") + domains.join(QStringLiteral("\",\"")) + QStringLiteral("\"]");
}

} // namespace

Q_DECLARE_METATYPE(QList<Route>)

class RealCoreRoutingModesTest : public QObject {
    Q_OBJECT
    std::unique_ptr<RoadPeers> _peers;
    std::unique_ptr<SplitSites> _sites;

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_REAL_CORE();
        _peers = std::make_unique<RoadPeers>();
        QVERIFY2(_peers->started(), qPrintable(_peers->error()));
        _sites = std::make_unique<SplitSites>();
        QVERIFY2(_sites->started(), qPrintable(_sites->error()));
    }
    void cleanupTestCase() {
        _sites.reset();
        _peers.reset();
    }

    void routesAsTheModeSays_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("adBlock");
        QTest::addColumn<QStringList>("blockedExtra");
        QTest::addColumn<QStringList>("ruDirect");
        QTest::addColumn<QList<Route>>("routes");
        const QString blockedSite = siteTrace(plan::kBlockedSiteHost);
        const QString openSite = siteTrace(plan::kOpenSiteHost);
        const QString blockedAddress = siteTrace(plan::kBlockedAddress);
        const QString domesticAddress = siteTrace(plan::kDomesticSite);
        // Everything through the node; an ad network's host refused by the core.
        QTest::newRow("standard, ad blocking")
            << int(RoutingMode::standard) << true << QStringList() << QStringList()
            << QList<Route>{{openSite, kNode},
                            {domesticAddress, kNode},
                            {QStringLiteral("https://ads.doubleclick.net/"), QString()}};
        QTest::newRow("killSwitch") << int(RoutingMode::killSwitch) << false << QStringList() << QStringList()
                                    << QList<Route>{{openSite, kNode}, {domesticAddress, kNode}};
        // The 1.14 core sends a lookup's A and AAAA queries at once on a new shared connection to the
        // resolver, through a VLESS stream whose first write is not locked: when the two race, the
        // node passes the second request header to the resolver and that lookup stalls until its
        // deadline (core/README.md). So each start looks up one name, which goes out before that
        // connection exists.
        // The provider's extra blocked name goes through the node although the final route is direct;
        // its domestic-direct name goes direct although the blocked set holds it.
        QTest::newRow("blockedThroughVpn, extra blocked list")
            << int(RoutingMode::blockedThroughVpn) << false << QStringList{QString(plan::kOpenSiteHost)}
            << QStringList()
            << QList<Route>{{openSite, kNode}, {blockedAddress, kNode}, {domesticAddress, kHome}};
        QTest::newRow("blockedThroughVpn, domestic-direct list")
            << int(RoutingMode::blockedThroughVpn) << false << QStringList()
            << QStringList{QString(plan::kBlockedSiteHost)} << QList<Route>{{blockedSite, kHome}};
        // The domestic-direct name goes direct although the final route is the node.
        QTest::newRow("russianAppsDirect, domestic-direct list")
            << int(RoutingMode::russianAppsDirect) << false << QStringList()
            << QStringList{QString(plan::kOpenSiteHost)}
            << QList<Route>{{openSite, kHome}, {domesticAddress, kHome}, {blockedAddress, kNode}};
    }
    void routesAsTheModeSays() {
        QFETCH(int, mode);
        QFETCH(bool, adBlock);
        QFETCH(QStringList, blockedExtra);
        QFETCH(QStringList, ruDirect);
        QFETCH(QList<Route>, routes);
        auto node = std::make_unique<V2rayNode>(V2rayNode::Vless, kNode);
        QVERIFY2(node->started(), qPrintable(node->error()));
        _peers->provider.seedProfile({node->link()});
        RoadEngine road(RoadEngine::Options{nullptr, RoadCore::real});
        SettingsService(road.prefs()).setRoutingMode(RoutingMode(mode));
        AdBlockService::setEnabled(adBlock, road.prefs());
        road.prefs().setString(QStringLiteral("remote_blocked_extra"), listJson(blockedExtra));
        road.prefs().setString(QStringLiteral("remote_ru_direct"), listJson(ruDirect));

        auto started = runUntilDone(road.engine().connect(), 60000);
        QVERIFY2(started->done, qPrintable(road.transcript()));
        auto settled = runUntilDone(road.settled(60s), 61000);
        QVERIFY2(settled->done && road.connectedOn(kNode), qPrintable(road.transcript()));
        const QStringList runtimeLines = road.backend().sessionLog().lines();
        // Only the split modes read the lists.
        const bool blocked = RoutingMode(mode) == RoutingMode::blockedThroughVpn;
        const bool split = blocked || RoutingMode(mode) == RoutingMode::russianAppsDirect;
        const QString read = QStringLiteral("routing_mode=%1 ad_block=%2 blocked_extra=%3 ru_direct=%4")
                                 .arg(routingModeName(RoutingMode(mode)), adBlock ? "true" : "false")
                                 .arg(blocked ? blockedExtra.size() : 0)
                                 .arg(split ? ruDirect.size() : 0);
        QVERIFY2(!runtimeLines.filter(read).isEmpty(), qPrintable(runtimeLines.join(u'\n')));
        QCOMPARE(road.exitAddress(), std::optional<QString>(kNode));

        for (const Route& route : routes) {
            const QString exit = exitThroughLocalProxy(route.url);
            if (route.exit.isEmpty())
                QVERIFY2(exit.startsWith(u"error"), qPrintable(route.url + u' ' + exit));
            else if (exit != route.exit) {
                // The core's lines are longer than a failure message holds.
                qInfo().noquote() << road.backend().sessionLog().lines().join(u'\n');
                QFAIL(qPrintable(route.url + u' ' + exit));
            }
        }
        if (RoutingMode(mode) == RoutingMode::killSwitch) {
            // With the node gone nothing reaches a site from home through the proxy: while the core
            // runs the final route is the dead node, and after the runtime has stopped it nothing
            // listens on the proxy's port.
            QVERIFY(node->kill());
            for (const Route& route : routes)
                QCOMPARE_NE(exitThroughLocalProxy(route.url), kHome);
        }
        auto stop = runUntilDone(road.engine().disconnect(), 30000);
        QVERIFY(stop->done && !stop->error);
    }
};

QTEST_GUILESS_MAIN(RealCoreRoutingModesTest)
#include "test_real_core_routing_modes.moc"
