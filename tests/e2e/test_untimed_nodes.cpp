// Nodes the handshake through the core cannot time, on the whole road: one given by host name and one
// that enters on another address than it exits (worlds/untimed_nodes.json), beside a third. While the
// tunnel runs, the servers screen's passes leave both unmarked (not measured, "Ping · —"), and a hand
// pick of the named node survives a settings re-apply: the reconnect starts on it. (The other one
// carries no tunnel: a node given by its address is expected to exit from it.)

#include "runtime/windows_vpn_service.h"
#include "support/road_engine.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/world_nodes.h"
#include "test_world.h"
#include "ui/screens/servers_view_model.h"
#include "ui/shell/vpn_shell_engine.h"

#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

const QString kEntryElsewhere = plan::node(2);
const QString kThird = plan::node(3);
const QString kUntimedPing = QStringLiteral("Ping \u00B7 \u2014");

QString worldFile() {
    return QFileInfo(tools::defaultWorldFile()).dir().filePath(QStringLiteral("untimed_nodes.json"));
}

struct UntimedWorld {
    WorldNodes nodes{worldFile()};
    RoadProvider provider{nodes.providerArgs()};
    TraceProcess trace;
    bool started() const { return nodes.started() && provider.started() && trace.started(); }
    QString error() const { return nodes.error() + provider.error(); }
};

QVariantMap rowOf(const ServersViewModel& model, const QString& serverIp) {
    for (const QVariant& row : model.rows())
        if (row.toMap().value(QStringLiteral("serverIp")).toString() == serverIp)
            return row.toMap();
    return {};
}

} // namespace

class UntimedNodesTest : public QObject {
    Q_OBJECT
    std::unique_ptr<UntimedWorld> _world;

    // Two passes of the servers screen; then no node reads unreachable, and each untimed node that
    // does not carry the tunnel shows no time.
    void passesLeaveUntimedNodesUnmarked(RoadEngine& road, ServersViewModel& model,
                                         const QStringList& untimed) {
        for (int pass = 0; pass < 2; ++pass)
            QVERIFY(runUntilDone(model.measureAll(model.choices()), 30000)->done);
        for (const QString& node : untimed) {
            QVERIFY2(!road.engine().isNodeUnreachable(node), qPrintable(node + '\n' + road.transcript()));
            const QVariantMap row = rowOf(model, node);
            QVERIFY2(!row.isEmpty(), qPrintable(node));
            if (!row.value(QStringLiteral("connected")).toBool())
                QCOMPARE(row.value(QStringLiteral("pingText")).toString(), kUntimedPing);
        }
        QVERIFY2(!road.hasLine(QStringLiteral(":unreachable")), qPrintable(road.transcript()));
    }

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET_AND_CORE();
        _world = std::make_unique<UntimedWorld>();
        QVERIFY2(_world->started(), qPrintable(_world->error()));
    }
    void cleanupTestCase() { _world.reset(); }

    void untimedNodesStayUnmarkedAndAHandPickSurvivesAReapply() {
        const QString byName = _world->nodes.host(0);
        QCOMPARE(byName, QLatin1String(plan::kNode1Host));
        QCOMPARE(_world->nodes.host(1), kEntryElsewhere);

        RoadEngine road;
        VpnProvider& e = road.engine();
        QVERIFY(runUntilDone(e.refreshVpnConfig(true), 30000)->done);
        auto third = runUntilDone(e.selectServer(kThird), 30000);
        QVERIFY2(third->done && *third->value, qPrintable(road.transcript()));
        QVERIFY2(runUntilDone(e.connect(), 60000)->done, qPrintable(road.transcript()));
        auto settled = runUntilDone(road.settled(45s), 46000);
        QVERIFY2(settled->done && road.connectedOn(kThird), qPrintable(road.transcript()));

        // The user stays on the servers screen while the tunnel runs on the third node.
        VpnShellEngine shell(e);
        ServersViewModel model;
        model.setEngine(&shell);
        passesLeaveUntimedNodesUnmarked(road, model, {byName, kEntryElsewhere});
        if (QTest::currentTestFailed())
            return;

        // A tap on the named node switches the tunnel to it; the passes go on meanwhile.
        model.selectServer(byName);
        QVERIFY2(QTest::qWaitFor([&] { return road.connectedOn(byName); }, 60000),
                 qPrintable(road.transcript()));
        passesLeaveUntimedNodesUnmarked(road, model, {byName, kEntryElsewhere});
        if (QTest::currentTestFailed())
            return;

        // A settings change reconnects, and the reconnect starts on the hand-picked node.
        const qint64 since = road.now();
        e.reapplyIfConnected();
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return road.lineAt(QStringLiteral("reapply settings -> reconnect"), since) &&
                                road.lineAt(QStringLiteral("node start="), since) &&
                                e.status().state() == VpnState::connected;
                     },
                     90000),
                 qPrintable(road.transcript()));
        QVERIFY2(road.connectedOn(byName), qPrintable(road.transcript()));
        QVERIFY2(road.lineAt(QStringLiteral("node start=n1/Helsinki reason=manual"), since),
                 qPrintable(road.transcript()));
        QVERIFY2(!road.hasLine(QStringLiteral(":unreachable")), qPrintable(road.transcript()));

        QVERIFY(runUntilDone(e.disconnect(), 30000)->done);
    }
};

QTEST_GUILESS_MAIN(UntimedNodesTest)
#include "test_untimed_nodes.moc"
