// The whole road on the real tunnel core with a TUN adapter, in both ways a TUN core is started: under
// the core service, and as the elevated application's own process. An unbound connection from home
// then leaves through tun0 and the node (IPv4 and IPv6), DNS to the resolver address is hijacked to
// the resolver through the node, the routing modes send what they send direct from home, the probe
// inbound times the tunnel and the nodes, a dead node is left for the second, and whatever ends the
// tunnel (a disconnect, the exit preparation, a killed core and the next start) leaves the adapter,
// its rules and its routes to the core that runs, or to none.

#include "models/routing_mode.h"
#include "runtime/vpn_runtime_records.h"
#include "runtime/windows_vpn_service.h"
#include "services/settings_service.h"
#include "support/captive_portal.h"
#include "support/dns_question.h"
#include "support/road_engine.h"
#include "support/run_until_done.h"
#include "support/split_sites.h"
#include "support/test_internet.h"
#include "support/tun_footprint.h"
#include "support/tunnel_nodes.h"

#include <QNetworkDatagram>
#include <QTcpSocket>
#include <QTest>
#include <QUdpSocket>
#include <QtEndian>

#include <memory>

#include <signal.h>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

enum class StartMode { service, ownElevated };
enum class End { disconnect, exitPreparation };

const QString kHome = QString(plan::kHome);
const QString kA = plan::node(1);
const QString kB = plan::node(2);
const QString kTrace4 = QStringLiteral("https://%1/cdn-cgi/trace").arg(QLatin1String(plan::kTrace));
const QString kTrace6 = QStringLiteral("https://[%1]/cdn-cgi/trace").arg(QLatin1String(plan::kTrace6));

// An answer's code and the number of its answer records.
struct DnsReply {
    int rcode = -1;
    int answers = -1;
    bool operator==(const DnsReply&) const = default;
};

DnsReply dnsReply(const QByteArray& message) {
    if (message.size() < 12)
        return {};
    return {message[3] & 0x0f, qFromBigEndian<quint16>(message.constData() + 6)};
}

// The reply to one question sent from home to the resolver address, unbound, over transport.
DnsReply askResolver(const QString& transport, const QByteArray& name, quint16 type) {
    static quint16 id = 0x4100;
    const QByteArray question = dnsQuestion(++id, name, type);
    const QHostAddress resolver{QString(plan::kResolver)};
    if (transport == u"udp") {
        QUdpSocket socket;
        if (socket.writeDatagram(question, resolver, 53) != question.size())
            return {};
        if (!QTest::qWaitFor([&] { return socket.hasPendingDatagrams(); }, 15000))
            return {};
        return dnsReply(socket.receiveDatagram().data());
    }
    QTcpSocket socket;
    socket.connectToHost(resolver, 53);
    socket.write(dnsOverTcp(question));
    QByteArray reply;
    const auto whole = [&] {
        reply += socket.readAll();
        return reply.size() >= 2 && reply.size() >= 2 + qFromBigEndian<quint16>(reply.constData());
    };
    if (!QTest::qWaitFor(whole, 15000))
        return {};
    return dnsReply(reply.mid(2));
}

// A site and the exit it must see.
struct Route {
    QString url;
    QString exit;
};

} // namespace

Q_DECLARE_METATYPE(StartMode)
Q_DECLARE_METATYPE(End)
Q_DECLARE_METATYPE(QList<Route>)

class RealCoreTunTest : public QObject {
    Q_OBJECT
    std::unique_ptr<RoadPeers> _peers;
    std::unique_ptr<TraceProcess> _trace6;
    std::unique_ptr<CaptivePortal> _portal;
    std::unique_ptr<SplitSites> _sites;
    std::unique_ptr<RoadService> _service;
    std::unique_ptr<V2rayNode> _nodeA;
    std::unique_ptr<V2rayNode> _nodeB;

    // The engine for mode: through the core service over the real core, or elevated with its own.
    std::unique_ptr<RoadEngine> engineFor(StartMode mode) {
        if (mode == StartMode::ownElevated)
            return std::make_unique<RoadEngine>(RoadEngine::Options{nullptr, RoadCore::real, true});
        _service = std::make_unique<RoadService>(RoadCore::real);
        if (!_service->started())
            qWarning().noquote() << _service->error();
        return std::make_unique<RoadEngine>(RoadEngine::Options{_service.get(), RoadCore::real});
    }

    // The core that carries the tunnel now; 0 when none runs.
    qint64 tunnelCore(RoadEngine& road, StartMode mode) {
        return mode == StartMode::service ? _service->coreProcessId() : road.backend().coreProcessId();
    }

    static QString coreModeLine(StartMode mode) {
        return mode == StartMode::service ? QStringLiteral("core_mode=service_tun")
                                          : QStringLiteral("core_mode=tun");
    }

    static bool connectOn(RoadEngine& road, const QString& node) {
        return startWithTunInTime(
            [&] {
                auto started = runUntilDone(road.engine().connect(), 60000);
                auto settled = runUntilDone(road.settled(60s), 61000);
                return started->done && settled->done && road.connectedOn(node);
            },
            [&] { return stopped(runUntilDone(road.engine().disconnect(), 30000)); },
            [&] { return road.backend().sessionLog().lines(); });
    }

    // A start of the runtime itself, under the same terms.
    static bool startOn(RoadEngine& road, const QString& link) {
        return startWithTunInTime(
            [&] {
                auto started = runUntilDone(road.runtime().startVpn(link, std::nullopt), 60000);
                return started->done && !started->error && *started->value;
            },
            [&] { return stopped(runUntilDone(road.runtime().stopVpn(), 30000)); },
            [&] { return road.backend().sessionLog().lines(); });
    }
    template <typename Run> static bool stopped(const Run& run) { return run->done && !run->error; }

    static void addModeRows() {
        QTest::addColumn<StartMode>("mode");
        QTest::newRow("under the service") << StartMode::service;
        QTest::newRow("own elevated core") << StartMode::ownElevated;
    }

    // The core's lines say more than a failure message holds.
    static void printCoreLines(RoadEngine& road) {
        qInfo().noquote() << road.backend().sessionLog().lines().join(u'\n');
    }

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_REAL_CORE();
        QVERIFY2(tunFootprint().empty(), qPrintable(tunFootprint().text()));
        _peers = std::make_unique<RoadPeers>();
        QVERIFY2(_peers->started(), qPrintable(_peers->error()));
        _trace6 = std::make_unique<TraceProcess>(QString(plan::kTrace6));
        QVERIFY(_trace6->started());
        // The live checks time the tunnel through the captive-check host; in a TUN mode a failed time
        // is a failed check.
        _portal = std::make_unique<CaptivePortal>();
        QVERIFY(_portal->ok());
        _sites = std::make_unique<SplitSites>();
        QVERIFY2(_sites->started(), qPrintable(_sites->error()));
    }
    void init() {
        const QString error = _peers->offerTwoNodes(_nodeA, _nodeB, kA, kB);
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    void cleanup() {
        _nodeA.reset();
        _nodeB.reset();
        _service.reset();
        // A failed row must not hand its adapter and rules to the next.
        QVERIFY2(QTest::qWaitFor([] { return tunFootprint().empty(); }, 15000),
                 qPrintable(tunFootprint().text()));
    }
    void cleanupTestCase() {
        _sites.reset();
        _portal.reset();
        _trace6.reset();
        _peers.reset();
    }

    void carriesBothFamiliesAndEndsClean_data() {
        QTest::addColumn<StartMode>("mode");
        QTest::addColumn<QString>("host");
        QTest::addColumn<End>("end");
        const QString name = QString(plan::kNode1Host);
        QTest::newRow("service, node by address, disconnect")
            << StartMode::service << QString() << End::disconnect;
        QTest::newRow("service, node by host name, exit")
            << StartMode::service << name << End::exitPreparation;
        QTest::newRow("own, node by address, exit")
            << StartMode::ownElevated << QString() << End::exitPreparation;
        QTest::newRow("own, node by host name, disconnect")
            << StartMode::ownElevated << name << End::disconnect;
    }
    void carriesBothFamiliesAndEndsClean() {
        QFETCH(StartMode, mode);
        QFETCH(QString, host);
        QFETCH(End, end);
        tools::V2rayNodeSpec spec;
        spec.address = kA;
        spec.host = host;
        spec.path = QStringLiteral("/ws");
        _nodeA = std::make_unique<V2rayNode>(spec);
        QVERIFY2(_nodeA->started(), qPrintable(_nodeA->error()));
        _peers->provider.stub().seed(
            nodesSeedFor({{_nodeA.get(), "Helsinki", "FI"}, {_nodeB.get(), "Amsterdam", "NL"}}));
        auto road = engineFor(mode);
        QVERIFY2(connectOn(*road, host.isEmpty() ? kA : host), qPrintable(road->transcript()));
        QVERIFY2(!road->backend().sessionLog().lines().filter(coreModeLine(mode)).isEmpty(),
                 qPrintable(road->transcript()));
        QCOMPARE(road->backend().coreViaService(), mode == StartMode::service);

        // Nothing in the request knows of the tunnel: the adapter's routes take it to the node.
        QCOMPARE(traceExitAddress(kTrace4), kA);
        QCOMPARE(traceExitAddress(kTrace6), _nodeA->exit6());
        const TunFootprint up = tunFootprint();
        QVERIFY2(up.adapter && !up.rules.isEmpty() && !up.routes.isEmpty(), qPrintable(up.text()));

        if (end == End::disconnect) {
            auto stop = runUntilDone(road->engine().disconnect(), 30000);
            QVERIFY(stop->done && !stop->error);
            QCOMPARE(road->engine().status().state(), VpnState::disconnected);
        } else {
            auto exit = runUntilDone(road->runtime().prepareForExit(), 30000);
            QVERIFY(exit->done && !exit->error);
            QVERIFY(exit->value->hadCore && exit->value->coreStopped);
        }
        QVERIFY2(QTest::qWaitFor([] { return tunFootprint().empty(); }, 15000),
                 qPrintable(tunFootprint().text()));
        QCOMPARE(tunnelCore(*road, mode), 0);
        QCOMPARE(traceExitAddress(kTrace4), kHome);
    }

    void hijacksDnsToTheResolverThroughTheNode_data() { addModeRows(); }
    void hijacksDnsToTheResolverThroughTheNode() {
        QFETCH(StartMode, mode);
        auto road = engineFor(mode);
        QVERIFY2(connectOn(*road, kA), qPrintable(road->transcript()));
        resolver::DnsResolver& resolver = _sites->resolver();
        // A name each, since the core answers a name it has asked for from its cache.
        const struct {
            QString transport;
            QByteArray name;
        } questions[] = {{QStringLiteral("udp"), plan::kResolverOnlyBlockedHost},
                         {QStringLiteral("tcp"), plan::kBlockedAddressHost}};
        for (const auto& [transport, name] : questions) {
            resolver.clearQueries();
            QCOMPARE(askResolver(transport, name, 1), (DnsReply{0, 1}));
            // Whatever way it was asked, the core sends it on over TCP through the node.
            const QList<resolver::DnsQuery> seen = resolver.queriesFor(QString::fromLatin1(name));
            QStringList seenText;
            bool asked = false;
            for (const resolver::DnsQuery& query : seen) {
                seenText << query.peer + u' ' + query.transport + u' ' + query.type;
                asked = asked || query.type == u"A";
            }
            // The core may ask more than the question it took (its own lookups of the name, through the
            // same server), but all of it leaves through the node.
            QVERIFY2(asked, qPrintable(transport + u' ' + seenText.join(QStringLiteral("; "))));
            for (const resolver::DnsQuery& query : seen)
                QVERIFY2(query.peer == kA && query.transport == u"tcp",
                         qPrintable(seenText.join(QStringLiteral("; "))));
        }
        // Under ipv4_only the core answers an AAAA question itself, empty: for a name it has never
        // looked up, so no cache of its own answers either.
        const QByteArray fresh = plan::kDomesticSiteHost;
        QCOMPARE(askResolver(QStringLiteral("udp"), fresh, 28), (DnsReply{0, 0}));
        QCOMPARE(askResolver(QStringLiteral("tcp"), fresh, 28), (DnsReply{0, 0}));
        QVERIFY(resolver.queriesFor(QString::fromLatin1(fresh)).isEmpty());

        auto stop = runUntilDone(road->engine().disconnect(), 30000);
        QVERIFY(stop->done && !stop->error);
    }

    void routesAsTheModeSays_data() {
        QTest::addColumn<StartMode>("mode");
        QTest::addColumn<int>("routing");
        QTest::addColumn<QList<Route>>("routes");
        const QString blockedSite = siteTrace(plan::kBlockedSiteHost);
        const QString openSite = siteTrace(plan::kOpenSiteHost);
        const QString blockedAddress = siteTrace(plan::kBlockedAddress);
        const QString domesticAddress = siteTrace(plan::kDomesticSite);
        const struct {
            const char* name;
            RoutingMode routing;
            QList<Route> routes;
        } rows[] = {
            {"standard", RoutingMode::standard, {{openSite, kA}, {domesticAddress, kA}}},
            {"killSwitch", RoutingMode::killSwitch, {{openSite, kA}, {domesticAddress, kA}}},
            // The blocked name is told by the TLS name the core sniffs, the blocked address by the
            // rule set; the rest goes direct.
            {"blockedThroughVpn",
             RoutingMode::blockedThroughVpn,
             {{blockedSite, kA}, {blockedAddress, kA}, {openSite, kHome}, {domesticAddress, kHome}}},
            {"russianAppsDirect",
             RoutingMode::russianAppsDirect,
             {{domesticAddress, kHome}, {openSite, kA}, {blockedAddress, kA}}},
        };
        for (const auto& row : rows) {
            QTest::addRow("service, %s", row.name) << StartMode::service << int(row.routing) << row.routes;
            QTest::addRow("own, %s", row.name) << StartMode::ownElevated << int(row.routing) << row.routes;
        }
    }
    void routesAsTheModeSays() {
        QFETCH(StartMode, mode);
        QFETCH(int, routing);
        QFETCH(QList<Route>, routes);
        auto road = engineFor(mode);
        SettingsService(road->prefs()).setRoutingMode(RoutingMode(routing));
        QVERIFY2(connectOn(*road, kA), qPrintable(road->transcript()));
        const QString read = QStringLiteral("routing_mode=") + routingModeName(RoutingMode(routing)) + u' ';
        QVERIFY2(!road->backend().sessionLog().lines().filter(read).isEmpty(), qPrintable(read));
        for (const Route& route : routes) {
            const QString exit = traceExitAddress(route.url);
            if (exit != route.exit) {
                printCoreLines(*road);
                QFAIL(qPrintable(route.url + u' ' + exit));
            }
        }
        if (RoutingMode(routing) == RoutingMode::killSwitch) {
            // strict_route adds only an unreachable rule for a family the adapter has no address for;
            // this one has both.
            QVERIFY2(tunFootprint().rules.filter(QStringLiteral("unreachable")).isEmpty(),
                     qPrintable(tunFootprint().text()));
            qInfo("strict_route: on Windows it blocks DNS and other interfaces in the filtering platform; "
                  "on Linux, with both address families on the adapter, it adds nothing this run could see");
        }
        auto stop = runUntilDone(road->engine().disconnect(), 30000);
        QVERIFY(stop->done && !stop->error);
    }

    void probesTimeAndAFailedNodeIsLeftLive_data() { addModeRows(); }
    void probesTimeAndAFailedNodeIsLeftLive() {
        QFETCH(StartMode, mode);
        auto road = engineFor(mode);
        QVERIFY2(connectOn(*road, kA), qPrintable(road->transcript()));

        // The live checks time the tunnel through the probe inbound, and the engine shows that time.
        QVERIFY2(QTest::qWaitFor([&] { return road->engine().status().latencyMs().has_value(); }, 30000),
                 qPrintable(road->transcript()));
        auto delay = runUntilDone(road->runtime().measureDelay(), 20000);
        QVERIFY(delay->done && !delay->error);
        QVERIFY2(delay->value->has_value() && **delay->value >= 1, qPrintable(road->transcript()));
        const QStringList probeLines =
            road->backend().sessionLog().lines().filter(QStringLiteral("ping_probe mode=tun"));
        QVERIFY2(probeLines.size() >= 2 && probeLines.filter(QStringLiteral("ok=false")).isEmpty(),
                 qPrintable(probeLines.join(u'\n')));
        for (const QString& node : {kA, kB}) {
            auto handshake = runUntilDone(road->engine().measureNodeHandshake(node), 20000);
            QVERIFY(handshake->done && !handshake->error && handshake->value->has_value());
            QVERIFY2((*handshake->value)->pingTarget && (*handshake->value)->ms.value_or(0) >= 1,
                     qPrintable(node));
        }

        QVERIFY(_nodeA->kill());
        QVERIFY2(QTest::qWaitFor([&] { return road->connectedOn(kB); }, 90000),
                 qPrintable(road->transcript()));
        QVERIFY(road->hasLine(QStringLiteral("failover started from=n1-vless/vless")));
        QVERIFY(road->hasLine(QStringLiteral("failover success active endpoint=n2-vless/vless")));
        QCOMPARE(traceExitAddress(kTrace4), kB);
        auto stop = runUntilDone(road->engine().disconnect(), 30000);
        QVERIFY(stop->done && !stop->error);
    }

    // A killed core cannot take its rules away; the next start clears them before it sets its own.
    void aKilledCoresRulesGoWithTheNextStart_data() { addModeRows(); }
    void aKilledCoresRulesGoWithTheNextStart() {
        QFETCH(StartMode, mode);
        auto road = engineFor(mode);
        VpnRuntimeService& runtime = road->runtime();
        QVERIFY2(startOn(*road, _nodeA->link()), qPrintable(road->transcript()));
        const TunFootprint set = tunFootprint();
        if (!set.adapter || set.rules.isEmpty())
            printCoreLines(*road);
        QVERIFY2(set.adapter && !set.rules.isEmpty(), qPrintable(set.text()));

        const qint64 core = tunnelCore(*road, mode);
        QVERIFY(core > 0);
        ::kill(pid_t(core), SIGKILL);
        QVERIFY(QTest::qWaitFor([&] { return tunnelCore(*road, mode) != core; }, 15000));
        auto stop = runUntilDone(runtime.stopVpn(), 30000);
        QVERIFY(stop->done && !stop->error);
        const TunFootprint left = tunFootprint();
        QVERIFY2(!left.adapter && left.rules == set.rules, qPrintable(left.text()));

        QVERIFY2(startOn(*road, _nodeA->link()), qPrintable(road->transcript()));
        const TunFootprint again = tunFootprint();
        if (again.rules != set.rules || again.routes != set.routes)
            printCoreLines(*road);
        QVERIFY2(again.rules == set.rules && again.routes == set.routes,
                 qPrintable(again.text() + QStringLiteral("\nafter the first start:\n") + set.text()));
        QCOMPARE(traceExitAddress(kTrace4), kA);
        auto last = runUntilDone(runtime.stopVpn(), 30000);
        QVERIFY(last->done && !last->error);
        QVERIFY2(QTest::qWaitFor([] { return tunFootprint().empty(); }, 15000),
                 qPrintable(tunFootprint().text()));
    }
};

QTEST_GUILESS_MAIN(RealCoreTunTest)
#include "test_real_core_tun.moc"
