// The connected engine on the real tunnel core behind the system proxy: the tunnel delay through the
// probe inbound (two requests to the captive-check host through the node, the second timed) and the
// node handshake the core opens directly to a node both give a time, and when the node carrying the
// tunnel dies, or the core itself, the engine fails over live to the second node, whose exit the exit
// check then sees.

#include "runtime/vpn_runtime_service.h"
#include "runtime/windows_vpn_service.h"
#include "support/captive_portal.h"
#include "support/road_engine.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QTest>

#include <memory>

#include <signal.h>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

const QString kA = plan::node(1);
const QString kB = plan::node(2);

enum class Death { node, core };

} // namespace

Q_DECLARE_METATYPE(Death)

class RealCoreLiveTest : public QObject {
    Q_OBJECT
    std::unique_ptr<RoadPeers> _peers;
    std::unique_ptr<V2rayNode> _nodeA;
    std::unique_ptr<V2rayNode> _nodeB;

    static bool connectOnA(RoadEngine& road) {
        auto started = runUntilDone(road.engine().connect(), 60000);
        auto settled = runUntilDone(road.settled(60s), 61000);
        return started->done && settled->done && road.connectedOn(kA);
    }

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_REAL_CORE();
        _peers = std::make_unique<RoadPeers>();
        QVERIFY2(_peers->started(), qPrintable(_peers->error()));
    }
    void init() {
        const QString error = _peers->offerTwoNodes(_nodeA, _nodeB, kA, kB);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanup() {
        _nodeA.reset();
        _nodeB.reset();
    }
    void cleanupTestCase() { _peers.reset(); }

    void probesGiveATime() {
        CaptivePortal portal;
        QVERIFY(portal.ok());
        RoadEngine road(RoadEngine::Options{nullptr, RoadCore::real});
        QVERIFY2(connectOnA(road), qPrintable(road.transcript()));

        // The engine's latency comes from the tunnel delay, not from its direct fallback.
        QVERIFY2(QTest::qWaitFor([&] { return road.engine().status().latencyMs().has_value(); }, 30000),
                 qPrintable(road.transcript()));
        auto delay = runUntilDone(road.runtime().measureDelay(), 20000);
        QVERIFY(delay->done && !delay->error);
        QVERIFY2(delay->value->has_value() && **delay->value >= 1,
                 qPrintable(road.backend().sessionLog().lines().join(u'\n')));
        const QStringList probeLines =
            road.backend().sessionLog().lines().filter(QStringLiteral("ping_probe mode=system_proxy"));
        QVERIFY2(probeLines.size() >= 2 && probeLines.filter(QStringLiteral("ok=false")).isEmpty(),
                 qPrintable(probeLines.join(u'\n')));
        // Each delay is two requests on one connection, both through the tunnel: they leave from A.
        const auto requests = portal.requests();
        QVERIFY(requests.size() >= 4 && requests.size() % 2 == 0);
        for (const auto& request : requests)
            QCOMPARE(request.peer, kA);

        // The core dials each node itself, outside the tunnel; an address of no node is no target.
        for (const QString& node : {kA, kB}) {
            auto handshake = runUntilDone(road.engine().measureNodeHandshake(node), 20000);
            QVERIFY(handshake->done && !handshake->error && handshake->value->has_value());
            QVERIFY2((*handshake->value)->pingTarget && (*handshake->value)->ms.value_or(0) >= 1,
                     qPrintable(node));
        }
        auto other = runUntilDone(road.engine().measureNodeHandshake(plan::node(9)), 20000);
        QVERIFY(other->done && !other->error);
        QCOMPARE(*other->value, std::optional(NodeHandshakeResult::notPingTarget()));

        auto stop = runUntilDone(road.engine().disconnect(), 30000);
        QVERIFY(stop->done && !stop->error);
    }

    void failsOverLiveToTheSecondNode_data() {
        QTest::addColumn<Death>("death");
        QTest::newRow("node A killed") << Death::node;
        QTest::newRow("core killed") << Death::core;
    }
    void failsOverLiveToTheSecondNode() {
        QFETCH(Death, death);
        RoadEngine road(RoadEngine::Options{nullptr, RoadCore::real});
        QVERIFY2(connectOnA(road), qPrintable(road.transcript()));
        QCOMPARE(road.exitAddress(), std::optional<QString>(kA));
        const qint64 core = road.backend().coreProcessId();
        QVERIFY(core > 0);

        if (death == Death::node) {
            QVERIFY(_nodeA->kill());
        } else {
            ::kill(pid_t(core), SIGKILL);
            const QString word = QStringLiteral("native status event=error current=connected");
            QVERIFY2(QTest::qWaitFor([&] { return road.hasLine(word); }, 15000),
                     qPrintable(road.transcript()));
        }
        QVERIFY2(QTest::qWaitFor([&] { return road.connectedOn(kB); }, 90000), qPrintable(road.transcript()));
        QVERIFY(road.hasLine(QStringLiteral("failover started from=n1-vless/vless")));
        QVERIFY(road.hasLine(QStringLiteral("failover success active endpoint=n2-vless/vless")));
        QVERIFY(road.backend().coreProcessId() != core);
        QCOMPARE(road.exitAddress(), std::optional<QString>(kB));
        auto stop = runUntilDone(road.engine().disconnect(), 30000);
        QVERIFY(stop->done && !stop->error);
    }
};

QTEST_GUILESS_MAIN(RealCoreLiveTest)
#include "test_real_core_live.moc"
