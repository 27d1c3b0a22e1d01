// A node the provider gives by host name, on the whole road: the engine with the real runtime connects
// through it with its own core behind the system proxy and with the core under the core service (TUN).
// The core resolves the node's name outside the tunnel (the test internet's hosts file); traffic leaves
// from the node's address, and the connected endpoint is that node, not the other one of the profile.

#include "runtime/windows_vpn_service.h"
#include "support/road_engine.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

class HostNameNodeTest : public QObject {
    Q_OBJECT
    std::unique_ptr<RoadPeers> _peers;

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET_AND_CORE();
        _peers = std::make_unique<RoadPeers>();
        QVERIFY2(_peers->started(), qPrintable(_peers->error()));
    }
    void cleanupTestCase() { _peers.reset(); }

    void connectsThroughTheNodeByName_data() {
        QTest::addColumn<bool>("underService");
        QTest::newRow("own core, system proxy") << false;
        QTest::newRow("core service, TUN") << true;
    }
    void connectsThroughTheNodeByName() {
        QFETCH(bool, underService);
        tools::V2rayNodeSpec byName;
        byName.address = plan::node(1);
        byName.host = QLatin1String(plan::kNode1Host);
        byName.path = QStringLiteral("/ws");
        V2rayNode a(byName);
        V2rayNode b(V2rayNode::Vless, plan::node(2));
        QVERIFY2(a.started() && b.started(), qPrintable(a.error() + b.error()));
        QVERIFY(a.link().contains(QStringLiteral("@%1:443").arg(QLatin1String(plan::kNode1Host))));
        _peers->provider.stub().seed(nodesSeedFor({{&a, "Helsinki", "FI"}, {&b, "Amsterdam", "NL"}}));

        std::unique_ptr<RoadService> service;
        if (underService) {
            service = std::make_unique<RoadService>();
            QVERIFY2(service->started(), qPrintable(service->error()));
        }
        RoadEngine road(RoadEngine::Options{service.get()});
        auto started = runUntilDone(road.engine().connect(), 60000);
        QVERIFY2(started->done, qPrintable(road.transcript()));
        auto settled = runUntilDone(road.settled(45s), 46000);
        QVERIFY2(settled->done && road.connectedOn(QLatin1String(plan::kNode1Host)),
                 qPrintable(road.transcript()));
        VpnProvider& e = road.engine();
        QCOMPARE(e.activeEndpoint()->id(), QStringLiteral("n1-vless"));
        QCOMPARE(road.backend().coreViaService(), underService);
        // The exit check and the trace service see the node's own address: the tunnel carries traffic.
        QCOMPARE(road.exitAddress(), std::optional<QString>(plan::node(1)));
        QVERIFY2(
            road.events.filter(QStringLiteral("connected endpoint=n1-vless/vless failover=false")).size() ==
                1,
            qPrintable(road.transcript()));
        QVERIFY2(!road.hasLine(QStringLiteral("failover started")), qPrintable(road.transcript()));

        auto stop = runUntilDone(e.disconnect(), 30000);
        QVERIFY(stop->done && !stop->error);
    }
};

QTEST_GUILESS_MAIN(HostNameNodeTest)
#include "test_host_name_node.moc"
