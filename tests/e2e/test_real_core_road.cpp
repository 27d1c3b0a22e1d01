// The whole road on the real tunnel core, the application's own child behind the emulated system
// proxy: the engine connects through a node given by address, by host name and by a name in Unicode
// (which the core resolves outside the tunnel, in its ASCII form), the exit check sees the node's own
// address, and both a disconnect and the exit preparation leave no core running and no configuration
// document behind.

#include "runtime/vpn_runtime_records.h"
#include "support/process_state.h"
#include "support/road_engine.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

enum class End { disconnect, exitPreparation };

} // namespace

Q_DECLARE_METATYPE(End)

class RealCoreRoadTest : public QObject {
    Q_OBJECT
    std::unique_ptr<RoadPeers> _peers;

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_REAL_CORE();
        _peers = std::make_unique<RoadPeers>();
        QVERIFY2(_peers->started(), qPrintable(_peers->error()));
    }
    void cleanupTestCase() { _peers.reset(); }

    void connectsAndEndsClean_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<End>("end");
        const QString unicode = QString::fromUtf8(plan::kNode1UnicodeHost);
        QTest::newRow("node by address, disconnect") << QString() << End::disconnect;
        QTest::newRow("node by address, exit") << QString() << End::exitPreparation;
        QTest::newRow("node by host name, disconnect") << QString(plan::kNode1Host) << End::disconnect;
        QTest::newRow("node by host name, exit") << QString(plan::kNode1Host) << End::exitPreparation;
        // Its ASCII form is what the hosts file knows and the core resolves.
        QTest::newRow("node by a name in Unicode, disconnect") << unicode << End::disconnect;
    }
    void connectsAndEndsClean() {
        QFETCH(QString, host);
        QFETCH(End, end);
        tools::V2rayNodeSpec first;
        first.address = plan::node(1);
        first.host = host;
        first.path = QStringLiteral("/ws");
        V2rayNode a(first);
        V2rayNode b(V2rayNode::Vless, plan::node(2));
        QVERIFY2(a.started() && b.started(), qPrintable(a.error() + b.error()));
        _peers->provider.stub().seed(nodesSeedFor({{&a, "Helsinki", "FI"}, {&b, "Amsterdam", "NL"}}));
        RoadEngine road(RoadEngine::Options{nullptr, RoadCore::real});
        const QStringList before = road.proxySettings();

        auto started = runUntilDone(road.engine().connect(), 60000);
        QVERIFY2(started->done, qPrintable(road.transcript()));
        auto settled = runUntilDone(road.settled(45s), 46000);
        const QString node = host.isEmpty() ? plan::node(1) : host;
        QVERIFY2(settled->done && road.connectedOn(node), qPrintable(road.transcript()));
        VpnProvider& e = road.engine();
        QCOMPARE(e.activeEndpoint()->id(), QStringLiteral("n1-vless"));
        QVERIFY(!road.backend().coreViaService());
        QCOMPARE(road.exitAddress(), std::optional<QString>(plan::node(1)));
        QVERIFY2(!road.hasLine(QStringLiteral("failover started")), qPrintable(road.transcript()));
        // The real core's own line form (its level with the seconds since its start) marks that it
        // carried the road; auto_detect_interface finds home's default route.
        const QStringList coreLines = road.backend().sessionLog().lines().filter(QStringLiteral("core="));
        static const QRegularExpression realCoreLine(QStringLiteral("core=(INFO|WARN|ERROR)\\[\\d+\\] "));
        QVERIFY2(!coreLines.filter(realCoreLine).isEmpty(), qPrintable(coreLines.join(u'\n')));
        QVERIFY2(coreLines.filter(QStringLiteral("missing default interface")).isEmpty(),
                 qPrintable(coreLines.join(u'\n')));
        const qint64 core = road.backend().coreProcessId();
        QVERIFY(core > 0);
        const QString document = QDir(road.runtimeFolder()).filePath(QStringLiteral("config.json"));

        if (end == End::disconnect) {
            auto stop = runUntilDone(e.disconnect(), 30000);
            QVERIFY(stop->done && !stop->error);
            QCOMPARE(e.status().state(), VpnState::disconnected);
        } else {
            auto exit = runUntilDone(road.runtime().prepareForExit(), 30000);
            QVERIFY(exit->done && !exit->error);
            QCOMPARE(*exit->value, (ExitPreparation{true, true, true, true, false}));
        }
        QVERIFY(QTest::qWaitFor([&] { return !processAlive(core); }, 15000));
        QCOMPARE(road.backend().coreProcessId(), 0);
        QVERIFY(!QFile::exists(document));
        QCOMPARE(road.proxySettings(), before);
    }
};

QTEST_GUILESS_MAIN(RealCoreRoadTest)
#include "test_real_core_road.moc"
