// The engine's live health on the whole road: connected through node A with the real runtime, its own
// core in system-proxy mode or the core under the core service, A's v2ray killed with SIGKILL
// mid-session, and the engine fails over to node B without the user, the trace service then seeing
// B's address; and the runtime's "error" word after the tunnel core itself dies, which the engine
// answers with the same live failover.

#include "runtime/vpn_runtime_service.h"
#include "runtime/windows_vpn_service.h"
#include "support/road_engine.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QElapsedTimer>
#include <QTest>

#include <memory>

#include <signal.h>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

const QString kA = plan::node(1);
const QString kB = plan::node(2);

} // namespace

class VpnProviderLiveE2ETest : public QObject {
    Q_OBJECT
    std::unique_ptr<RoadPeers> _peers;
    std::unique_ptr<V2rayNode> _nodeA;
    std::unique_ptr<V2rayNode> _nodeB;

    // Connected through node A.
    static bool connectOnA(RoadEngine& road) {
        capture(road.engine().connect());
        return QTest::qWaitFor([&] { return road.connectedOn(kA); }, 40000);
    }

    static void stop(RoadEngine& road) {
        auto stopped = runUntilDone(road.engine().disconnect(), 30000);
        QVERIFY(stopped->done);
    }

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET_AND_CORE();
        _peers = std::make_unique<RoadPeers>();
        QVERIFY2(_peers->started(), qPrintable(_peers->error()));
    }

    void init() {
        // Each case starts on node A: every engine has preferences of its own, with no node remembered
        // as the last working one.
        const QString error = _peers->offerTwoNodes(_nodeA, _nodeB, kA, kB);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanup() {
        _nodeA.reset();
        _nodeB.reset();
    }
    void cleanupTestCase() { _peers.reset(); }

    // Under the service the runtime has no watchdog of its own: two failed live checks see the node go.
    void nodeDeathFailsOverLive_data() {
        QTest::addColumn<bool>("underService");
        QTest::newRow("own core") << false;
        QTest::newRow("core service") << true;
    }
    void nodeDeathFailsOverLive() {
        QFETCH(bool, underService);
        std::unique_ptr<RoadService> service;
        if (underService) {
            service = std::make_unique<RoadService>();
            QVERIFY2(service->started(), qPrintable(service->error()));
        }
        auto road = std::make_unique<RoadEngine>(RoadEngine::Options{service.get()});
        QVERIFY2(connectOnA(*road), qPrintable(road->transcript()));
        QCOMPARE(road->backend().coreViaService(), underService);
        QCOMPARE(road->exitAddress(), std::optional<QString>(kA));

        QElapsedTimer since;
        since.start();
        QVERIFY(_nodeA->kill());
        const bool movedToB = QTest::qWaitFor([&] { return road->connectedOn(kB); }, 40000);
        QVERIFY2(movedToB, qPrintable(road->transcript()));
        const QString text = road->transcript();
        qInfo().noquote() << "connected on B" << since.elapsed() << "ms after the kill;"
                          << (text.contains(QStringLiteral("native status event=error"))
                                  ? "the runtime's watchdog saw it first"
                                  : "the live checks saw it first");
        QVERIFY2(text.contains(QStringLiteral("failover started from=n1-vless/vless")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("failover success active endpoint=n2-vless/vless")));
        QCOMPARE(road->exitAddress(), std::optional<QString>(kB));
        stop(*road);
    }

    void coreDeathSendsErrorAndFailsOver() {
        auto road = std::make_unique<RoadEngine>();
        QVERIFY2(connectOnA(*road), qPrintable(road->transcript()));
        const qint64 pid = road->backend().coreProcessId();
        QVERIFY(pid > 0);
        ::kill(pid_t(pid), SIGKILL);
        const QString word = QStringLiteral("native status event=error current=connected");
        QVERIFY2(QTest::qWaitFor([&] { return road->hasLine(word); }, 10000), qPrintable(road->transcript()));
        QVERIFY2(QTest::qWaitFor([&] { return road->connectedOn(kB); }, 40000),
                 qPrintable(road->transcript()));
        QVERIFY(road->hasLine(QStringLiteral("failover started from=n1-vless/vless")));
        QCOMPARE(road->exitAddress(), std::optional<QString>(kB));
        stop(*road);
    }
};

QTEST_GUILESS_MAIN(VpnProviderLiveE2ETest)
#include "test_vpn_provider_live.moc"
