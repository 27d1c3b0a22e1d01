// A connect on the whole road: a signed-in engine with the real runtime backend and the stand-in core
// behind the emulated system proxy, the provider stand-in's profile merged with its signed manifest,
// two Debian v2ray nodes and the trace service answering the exit check. The engine reaches connected
// through the first node; it ends on the second node when the first is down, whether the pre-start
// probe sees that or the first start fails; with every node dead it ends in error and leaves the
// user's proxy settings exactly as they were.

#include "runtime/windows_proxy_guard.h"
#include "support/road_engine.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

const QString kA = plan::node(1);
const QString kB = plan::node(2);

// How node A looks to the client.
enum class NodeA { up, stopped, silent };

} // namespace

Q_DECLARE_METATYPE(NodeA)

class ConnectRoadTest : public QObject {
    Q_OBJECT
    std::unique_ptr<RoadPeers> _peers;

    // The state once settled, after a connect from a fresh engine.
    static VpnState connectAndSettle(RoadEngine& road, std::chrono::milliseconds limit = 45s) {
        auto started = runUntilDone(road.engine().connect(), int(limit.count()));
        if (!started->done)
            return road.engine().status().state();
        auto settled = runUntilDone(road.settled(limit), int(limit.count()) + 1000);
        return settled->done ? *settled->value : road.engine().status().state();
    }

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET_AND_CORE();
        _peers = std::make_unique<RoadPeers>();
        QVERIFY2(_peers->started(), qPrintable(_peers->error()));
    }
    void cleanupTestCase() { _peers.reset(); }

    // Both nodes up: confirmed on the first one, traffic leaving from its address; a disconnect gives
    // the proxy back.
    void connectsThroughTheFirstNode() {
        V2rayNode a(V2rayNode::Vless, kA), b(V2rayNode::Vless, kB);
        QVERIFY2(a.started() && b.started(), qPrintable(a.error() + b.error()));
        _peers->provider.seedProfile({a.link(), b.link()});
        RoadEngine road;
        const QStringList before = road.proxySettings();

        QCOMPARE(connectAndSettle(road), VpnState::connected);
        VpnProvider& e = road.engine();
        QVERIFY2(e.activeEndpoint(), qPrintable(road.transcript()));
        QCOMPARE(e.activeEndpoint()->id(), QStringLiteral("n1-vless"));
        QVERIFY(!e.messageKey());
        QCOMPARE(road.exitAddress(), std::optional<QString>(kA));
        QVERIFY(road.proxySettings().contains(QStringLiteral("ProxyEnable=0x1")));
        QCOMPARE(e.lastWorkingNode(), std::optional<QString>(kA));
        QVERIFY2(
            road.events.filter(QStringLiteral("connected endpoint=n1-vless/vless failover=false")).size() ==
                1,
            qPrintable(road.transcript()));

        auto stop = runUntilDone(e.disconnect(), 30000);
        QVERIFY(stop->done && !stop->error);
        QCOMPARE(e.status().state(), VpnState::disconnected);
        QCOMPARE(road.proxySettings(), before);
    }

    void endsOnTheSecondNode_data() {
        QTest::addColumn<NodeA>("nodeA");
        QTest::addColumn<bool>("startedOnA");
        // The pre-start probe finds nothing on A's port and starts on B.
        QTest::newRow("first node's v2ray stopped") << NodeA::stopped << false;
        // A accepts connections and never answers; as the last working node it is started first, and
        // its start fails when its exit budget runs out.
        QTest::newRow("first node silent, last working") << NodeA::silent << true;
    }
    void endsOnTheSecondNode() {
        QFETCH(NodeA, nodeA);
        QFETCH(bool, startedOnA);
        V2rayNode b(V2rayNode::Vless, kB);
        QVERIFY2(b.started(), qPrintable(b.error()));
        std::unique_ptr<TcpListeners> silent;
        if (nodeA == NodeA::silent) {
            silent = std::make_unique<TcpListeners>(QStringList{kA});
            QVERIFY(silent->ok());
        }
        _peers->provider.seedProfile({absentNodeLink(kA), b.link()});
        RoadEngine road;
        if (nodeA == NodeA::silent)
            road.prefs().setString(QLatin1String(VpnProvider::kLastWorkingServerKey), kA);

        QCOMPARE(connectAndSettle(road), VpnState::connected);
        VpnProvider& e = road.engine();
        QVERIFY2(e.activeEndpoint() && e.activeEndpoint()->id() == QLatin1String("n2-vless"),
                 qPrintable(road.transcript()));
        QCOMPARE(road.exitAddress(), std::optional<QString>(kB));
        const QStringList starts = road.logLines.filter(QStringLiteral("tunnel_start "));
        QCOMPARE(starts.filter(QStringLiteral("endpoint=n1-vless/vless result=false")).size(),
                 startedOnA ? 1 : 0);
        QCOMPARE(starts.filter(QStringLiteral("endpoint=n2-vless/vless result=true")).size(), 1);
        QCOMPARE(road.events.filter(QStringLiteral("connected endpoint=n2-vless/vless")).size(), 1);
        runUntilDone(e.disconnect(), 30000);
    }

    // Nothing answers: every path fails, the ladder ends in error, and the user's own proxy (switched
    // off by each start) is back exactly as it was.
    void everyNodeDead() {
        _peers->provider.seedProfile({absentNodeLink(kA), absentNodeLink(kB)});
        RoadEngine road;
        road.machine().setRegistryValue(kInternetSettingsKey, QStringLiteral("ProxyEnable"),
                                        QStringLiteral("REG_DWORD"), QStringLiteral("1"));
        road.machine().setRegistryValue(kInternetSettingsKey, QStringLiteral("ProxyServer"),
                                        QStringLiteral("REG_SZ"), QStringLiteral("192.0.2.99:3128"));
        road.machine().setRegistryValue(kInternetSettingsKey, QStringLiteral("ProxyOverride"),
                                        QStringLiteral("REG_SZ"), QStringLiteral("<local>"));
        const QStringList before = road.proxySettings();

        QCOMPARE(connectAndSettle(road), VpnState::error);
        VpnProvider& e = road.engine();
        const QString key = e.messageKey().value_or(QString());
        // The paths' budgets decide which limit ends the connect first.
        QVERIFY2(key == QLatin1String("error_vpn_start_failed") ||
                     key == QLatin1String("error_connection_timeout"),
                 qPrintable(key + u'\n' + road.transcript()));
        if (key == QLatin1String("error_vpn_start_failed"))
            QVERIFY(road.console.filter(QStringLiteral("failover failed reason=no_more_endpoints")).size() ==
                    1);
        QVERIFY(!e.activeEndpoint());
        auto running = runUntilDone(road.runtime().isRunning());
        QVERIFY(running->done && !*running->value);
        QCOMPARE(road.proxySettings(), before);
    }
};

QTEST_GUILESS_MAIN(ConnectRoadTest)
#include "test_connect_road.moc"
