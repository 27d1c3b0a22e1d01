// Every link kind the client accepts carries the whole road on the real tunnel core, against a node of
// that kind that the real core serves: from the provider's manifest to the node's exit, the engine
// connects in its own core's system-proxy mode and in the service's TUN mode, the exit check and the
// trace (through the proxy, or unbound through tun0) see the node's exit, the tunnel delay and
// the node handshake give a time, the home cards name the kind's transport, and a disconnect leaves no
// core, no document, no proxy change and no adapter, rule or route behind. A row that fails shows the client
// core's lines and the node's. And across kinds on one node: with REALITY over TCP and Hysteria2 over UDP on
// the same address, killing only the REALITY server moves the live tunnel to Hysteria2 on that node, and the
// working-transport memory follows.

#include "engine/working_transport_memory.h"
#include "runtime/vpn_runtime_service.h"
#include "runtime/windows_vpn_service.h"
#include "support/captive_portal.h"
#include "support/process_state.h"
#include "support/road_engine.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/tun_footprint.h"
#include "support/world_nodes.h"
#include "ui/screens/home_view_model.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

enum class Mode { systemProxy, serviceTun };

// QTest cuts a message short: a failed check writes the whole story out before it, the engine's lines,
// the client core's and the nodes'.
bool told(bool ok, RoadEngine& road, WorldNodes& nodes) {
    if (!ok)
        qWarning().noquote() << road.transcript() << "\n--- client core:\n"
                             << road.backend().sessionLog().lines().join(u'\n') << '\n'
                             << nodes.coreLines();
    return ok;
}

} // namespace

class RealCoreLinkKindsTest : public QObject {
    Q_OBJECT
    std::unique_ptr<RoadPeers> _peers;
    std::unique_ptr<CaptivePortal> _portal;

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_REAL_CORE();
        _peers = std::make_unique<RoadPeers>();
        QVERIFY2(_peers->started(), qPrintable(_peers->error()));
        _portal = std::make_unique<CaptivePortal>();
        QVERIFY(_portal->ok());
    }
    void cleanupTestCase() {
        _portal.reset();
        _peers.reset();
    }

    void carriesTheRoad_data() {
        QTest::addColumn<Mode>("mode");
        QTest::addColumn<QString>("node"); // the world node's kind, as a world file gives it
        QTest::addColumn<QString>("title");
        const auto row = [](const char* name, const char* node, const char* title) {
            for (const auto& [mode, label] :
                 {std::pair{Mode::systemProxy, "system proxy"}, std::pair{Mode::serviceTun, "service TUN"}})
                QTest::addRow("%s, %s", name, label)
                    << mode << QString::fromLatin1(node) << QString::fromLatin1(title);
        };
        row("VLESS TLS WebSocket", R"({"protocol": "vless", "server": "core"})", "VLESS WS");
        row("VLESS TLS HTTP upgrade", R"({"protocol": "vless", "transport": "httpupgrade", "path": "/up"})",
            "VLESS HTTPUpgrade");
        row("VLESS REALITY TCP", R"({"protocol": "vless", "security": "reality"})", "VLESS WS");
        row("Trojan TLS WebSocket", R"({"protocol": "trojan", "server": "core"})", "Trojan WS");
        row("Hysteria2", R"({"protocol": "hysteria2"})", "Hysteria2");
        row("Hysteria2 salamander", R"({"protocol": "hysteria2", "obfs": "salamander"})", "Hysteria2");
        row("TUIC", R"({"protocol": "tuic"})", "tuic");
        row("AnyTLS", R"({"protocol": "anytls"})", "anytls");
    }
    void carriesTheRoad() {
        QFETCH(Mode, mode);
        QFETCH(QString, node);
        QFETCH(QString, title);
        // Each kind on an address of its own, so no row meets another's leftovers.
        static int next = 20;
        const QString address = plan::node(++next);
        Json kind = Json::parse(node.toStdString());
        kind["name"] = "k";
        kind["address"] = address.toStdString();
        kind["city"] = "Helsinki";
        kind["country"] = "FI";
        WorldNodes nodes(Json{{"nodes", Json::array({kind})}});
        QVERIFY2(nodes.started(), qPrintable(nodes.error()));
        // The handshake through the core times TCP 443 of every node, a QUIC one too.
        const bool quic = kind["protocol"] == "hysteria2" || kind["protocol"] == "tuic";
        std::unique_ptr<TcpListeners> tcp443;
        if (quic)
            tcp443 = std::make_unique<TcpListeners>(QStringList{address});
        _peers->provider.stub().seed(Json{{"nodes", nodes.world()["nodes"]}});

        const bool tun = mode == Mode::serviceTun;
        std::unique_ptr<RoadService> service;
        if (tun) {
            service = std::make_unique<RoadService>(RoadCore::real);
            QVERIFY2(service->started(), qPrintable(service->error()));
        }
        RoadEngine road(RoadEngine::Options{service.get(), RoadCore::real});
        const auto shown = [&](bool ok) { return told(ok, road, nodes); };
        const QStringList before = road.proxySettings();
        const auto connect = [&] {
            auto started = runUntilDone(road.engine().connect(), 60000);
            auto settled = runUntilDone(road.settled(45s), 46000);
            return started->done && settled->done && road.connectedOn(address);
        };
        const auto disconnect = [&] {
            auto stop = runUntilDone(road.engine().disconnect(), 30000);
            return stop->done && !stop->error;
        };
        const auto lines = [&] { return road.backend().sessionLog().lines(); };
        QVERIFY(shown(tun ? startWithTunInTime(connect, disconnect, lines) : connect()));
        VpnProvider& e = road.engine();
        const std::string protocol = kind["protocol"];
        QCOMPARE(e.activeEndpoint()->id(), QString::fromStdString("k-" + protocol));
        QVERIFY(shown(road.backend().coreViaService() == tun));
        const QString coreMode =
            tun ? QStringLiteral("core_mode=service_tun") : QStringLiteral("core_mode=system_proxy");
        QVERIFY(shown(!road.backend().sessionLog().lines().filter(coreMode).isEmpty()));
        // The start's exit check, through the tunnel, saw the node's exit on the allowed list.
        // In TUN mode the check goes unbound, through the adapter.
        const QString passed =
            QStringLiteral("use_proxy=%1 got=%2 allowed=true").arg(tun ? "false" : "true", address);
        QVERIFY(shown(!road.backend().sessionLog().lines().filter(passed).isEmpty()));
        QCOMPARE(road.exitAddress(), std::optional<QString>(address));
        // Through the adapter, a request that knows nothing of the tunnel leaves from the node.
        if (tun)
            QCOMPARE(
                traceExitAddress(QStringLiteral("https://%1/cdn-cgi/trace").arg(QLatin1String(plan::kTrace))),
                address);
        QCOMPARE(HomeViewModel::transportTitleFor(*e.activeEndpoint()), title);

        auto delay = runUntilDone(road.runtime().measureDelay(), 20000);
        QVERIFY(delay->done && !delay->error);
        QVERIFY(shown(delay->value->has_value() && **delay->value >= 1));
        auto handshake = runUntilDone(e.measureNodeHandshake(address), 20000);
        QVERIFY(handshake->done && !handshake->error && handshake->value->has_value());
        QVERIFY(shown((*handshake->value)->pingTarget && (*handshake->value)->ms.value_or(0) >= 1));

        const qint64 core = tun ? service->coreProcessId() : road.backend().coreProcessId();
        QVERIFY(core > 0);
        const QString document = QDir(road.runtimeFolder()).filePath(QStringLiteral("config.json"));
        auto stop = runUntilDone(e.disconnect(), 30000);
        QVERIFY(stop->done && !stop->error);
        QCOMPARE(e.status().state(), VpnState::disconnected);
        QVERIFY(QTest::qWaitFor([&] { return !processAlive(core); }, 15000));
        QCOMPARE(road.backend().coreProcessId(), 0);
        if (tun)
            QCOMPARE(service->coreProcessId(), 0);
        QVERIFY(!QFile::exists(document));
        QCOMPARE(road.proxySettings(), before);
        QVERIFY2(QTest::qWaitFor([] { return tunFootprint().empty(); }, 15000),
                 qPrintable(tunFootprint().text()));
    }

    void failsOverAcrossKindsOnOneNode() {
        const QString address = plan::node(40);
        const auto kind = [&](const char* protocol) {
            return Json{{"name", "f"},
                        {"protocol", protocol},
                        {"address", address.toStdString()},
                        {"city", "Helsinki"},
                        {"country", "FI"}};
        };
        Json reality = kind("vless");
        reality["security"] = "reality";
        WorldNodes nodes(Json{{"nodes", Json::array({reality, kind("hysteria2")})}});
        QVERIFY2(nodes.started(), qPrintable(nodes.error()));
        _peers->provider.stub().seed(Json{{"nodes", nodes.world()["nodes"]}});

        RoadEngine road(RoadEngine::Options{nullptr, RoadCore::real});
        const auto shown = [&](bool ok) { return told(ok, road, nodes); };
        // Hysteria2 leads the fixed order; REALITY having worked on this node before makes it the
        // node's first path (the road engine's machine has one wireless interface, "wlan0").
        const QString network = WorkingTransportMemory::memoryNetworkKey(
            WorkingTransportMemory::networkKeyFor(QStringList{QStringLiteral("wlan0")}));
        WorkingTransportMemory::record(network, address, QStringLiteral("vless_reality"), road.prefs());
        const auto remembered = [&] {
            return WorkingTransportMemory::loadForNetwork(network, road.prefs()).value(address);
        };

        auto started = runUntilDone(road.engine().connect(), 60000);
        auto settled = runUntilDone(road.settled(45s), 46000);
        QVERIFY(shown(started->done && settled->done && road.connectedOn(address)));
        QVERIFY(shown(road.engine().activeEndpoint()->id() == u"f-vless"));
        QCOMPARE(road.exitAddress(), std::optional<QString>(address));

        QVERIFY(nodes.coreNode(QStringLiteral("f"), QStringLiteral("vless"))->kill());
        const auto onHysteria2 = [&] {
            return road.connectedOn(address) && road.engine().activeEndpoint()->id() == u"f-hysteria2";
        };
        QVERIFY(shown(QTest::qWaitFor(onHysteria2, 90000)));
        QVERIFY(shown(road.hasLine(QStringLiteral("failover started from=f-vless/vless"))));
        QVERIFY(
            shown(road.hasLine(QStringLiteral("failover success active endpoint=f-hysteria2/hysteria2"))));
        // The plan stayed on the node: no other node was ever tried or marked.
        QVERIFY(shown(!road.hasLine(QStringLiteral("exhausted="))));
        QCOMPARE(road.exitAddress(), std::optional<QString>(address));
        QVERIFY(shown(QTest::qWaitFor([&] { return remembered() == u"hy2"; }, 10000)));
        auto stop = runUntilDone(road.engine().disconnect(), 30000);
        QVERIFY(stop->done && !stop->error);
    }
};

QTEST_GUILESS_MAIN(RealCoreLinkKindsTest)
#include "test_real_core_link_kinds.moc"
