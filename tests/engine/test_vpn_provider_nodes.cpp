// The engine's start choice over its node book, in virtual time: nodes by priority for the selected
// transport, the start node with its event line, the start index (confirmed endpoint, remembered
// transport, selected transport), the pre-start probe, the selected-transport check, the whitelist
// probe, servers-screen pings and what the screens read.

#include "engine/endpoint_order.h"
#include "engine/whitelist_mode_detector.h"
#include "engine/working_transport_memory.h"
#include "support/capture.h"
#include "support/engine_harness.h"
#include "support/profile_builder.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

using Access = VpnProviderTestAccess;

namespace {

// These names follow the builder's node order, which the expected texts rely on: kA appears as
// n1/Finland, kB as n2/Netherlands and kC as n3/Germany. Reordering the builder's list would break
// literals throughout this class.
const QString kA = ProfileBuilder::kNodes[0];
const QString kB = ProfileBuilder::kNodes[1];
const QString kC = ProfileBuilder::kNodes[2];

// Three nodes, vless_ws and trojan_ws each; node C also offers hy2.
VpnProfile threeNodes() {
    // Three nodes with two transports each, plus the extra hy2 endpoint, make 7 endpoints.
    // publishedState and selectedTransportSlowRefresh assert that number, so another endpoint here
    // changes both.
    return ProfileBuilder()
        .nodes({kA, kB, kC})
        .transports({QStringLiteral("vless_ws"), QStringLiteral("trojan_ws")})
        .endpoint(kC, QStringLiteral("hy2"), 35, QStringLiteral("n3-hy2"), QStringLiteral("Germany"))
        .build();
}

// Applies the profile directly instead of going through a refresh, so h.profiles->refreshCalls
// still counts just what the test itself causes. Queued work is settled before the lines are
// cleared; otherwise late setup output would land in the test's exact event comparisons. The
// reference points into the harness, which must outlive it.
VpnProvider& engineOn(EngineHarness& h, const VpnProfile& profile = threeNodes()) {
    VpnProvider& e = h.engine();
    Access::applyProfile(e, profile);
    Access::refreshNetwork(e);
    VirtualTime::settle();
    h.clearLines();
    return e;
}

// One recorded failure is enough to open the breaker here, and the outcome is checked so that a
// test cannot go on with a closed one unnoticed. QCOMPARE returns from this helper alone: on a
// mismatch the test is marked failed, but the caller keeps running.
void openBreaker(VpnProvider& e, const QString& node) {
    // The node list depends on the selected transport, so the helper counts failures against the
    // nodes in play at the time of the call.
    const QStringList nodes = Access::nodesByPriority(e);
    QCOMPARE(e.nodeBook().recordConnectFailed(node, QStringLiteral("timeout"), nodes, true),
             NodeBreakerOutcome::opened);
}

} // namespace

// Each test slot builds its own harness, so breakers, preferences and virtual time do not carry
// over from one slot or data row to the next. QTest pairs a slot with the one of the same name
// ending in _data and runs it once per row.
class VpnProviderNodesTest : public QObject {
    Q_OBJECT

private slots:
    // Filtering by transport must not leave the engine without a node. With hy2 the list shrinks
    // to kC, but tuic matches no node and would give an empty list, so the full list is expected
    // instead.
    void nodesByPriorityFollowTheSelectedTransport_data() {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QStringList>("nodes");
        QTest::newRow("auto") << "auto" << QStringList{kA, kB, kC};
        QTest::newRow("offered by one node") << "hy2" << QStringList{kC};
        QTest::newRow("offered by none: all") << "tuic" << QStringList{kA, kB, kC};
    }
    // The transport is set after the profile was applied, which shows that the list follows a
    // later change of selection without another profile load.
    void nodesByPriorityFollowTheSelectedTransport() {
        QFETCH(QString, selected);
        QFETCH(QStringList, nodes);
        EngineHarness h;
        VpnProvider& e = engineOn(h);
        e.setSelectedProtocol(selected);
        QCOMPARE(Access::nodesByPriority(e), nodes);
    }

    // A manual node behind an open breaker gives way to the last working node, and the line says so.
    void startNodeLine() {
        EngineHarness h;
        VpnProvider& e = engineOn(h);
        // The id belongs to node kB, so selecting this endpoint makes kB the manual node that the
        // expected line calls n2/Netherlands.
        Access::setSelectedEndpointId(e, QStringLiteral("n2-vless_ws"));
        Access::setLastWorkingNode(e, kC);
        openBreaker(e, kB);
        // Opening the breaker may log lines of its own; they are dropped so that the comparison
        // below sees just the start decision.
        h.clearLines();
        const int index = Access::initialEndpointIndex(e);
        // The line names both sides of the decision: the node that starts with its reason, and the
        // manual node passed over with the cause. kC wins over kA, although kA has the higher
        // priority, because it is the last working node.
        QCOMPARE(h.eventsWith(QStringLiteral("node")),
                 QStringList{QStringLiteral(
                     "start=n3/Germany reason=lastWorking manual=n2/Netherlands:unreachable")});
        // The event and the console line must carry the same text, so a change of wording has to
        // reach both.
        QCOMPARE(h.consoleWith(QStringLiteral("TAVRIN_NODE")), h.eventsWith(QStringLiteral("node")));
        QCOMPARE(Access::orderedEndpoints(e)[index].serverIp(), kC);
        QVERIFY(!Access::manualStartNode(e));

        // The manual node itself, once usable, is the episode's manual start node.
        e.nodeBook().recordConnected(kB);
        // The index is computed again because manualStartNode reports the outcome of the latest
        // start decision. Recording the connection alone is not what this test relies on.
        Access::initialEndpointIndex(e);
        QCOMPARE(Access::manualStartNode(e), std::optional<QString>(kB));
    }

    // Breakers in panic (more than half the nodes open) are ignored, and the start line says so.
    void breakerPanicIsLogged() {
        EngineHarness h;
        // Two nodes are the smallest profile in which one open breaker is exactly half and the
        // second one tips it over.
        VpnProvider& e =
            engineOn(h, ProfileBuilder().node(kA).node(kB).transports({QStringLiteral("vless_ws")}).build());
        openBreaker(e, kA);
        // The failure of kB is recorded against a made-up list of five nodes, where two open
        // breakers are 2 of 5 and no majority. The choice below looks at the profile's own two
        // nodes, where the same breakers are 2 of 2 and count as panic.
        QCOMPARE(e.nodeBook().recordConnectFailed(kB, QStringLiteral("timeout"),
                                                  {kA, kB, kC, QStringLiteral("x"), QStringLiteral("y")},
                                                  true),
                 NodeBreakerOutcome::opened);
        h.clearLines();
        const auto choice = Access::startNodeChoice(e, true);
        // With breakers ignored the plain priority order decides, so kA starts although its
        // breaker is still open.
        QCOMPARE(choice->nodeIp, kA);
        QCOMPARE(choice->reason, StartNodeReason::priority);
        QCOMPARE(h.eventsWith(QStringLiteral("node")), QStringList{QStringLiteral("breaker=panic open=2/2")});
    }

    // Which endpoint of the chosen node starts: a confirmed one, the remembered transport, else the first.
    void startIndexOnTheNode_data() {
        // An empty confirmed or remembered cell means that the test skips that setup step, not
        // that an empty value is stored.
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("confirmed");
        QTest::addColumn<QString>("remembered");
        QTest::addColumn<QString>("id");
        QTest::newRow("first of the node") << "auto"
                                           << ""
                                           << ""
                                           << "n1-vless_ws";
        QTest::newRow("remembered transport") << "auto"
                                              << ""
                                              << "trojan_ws"
                                              << "n1-trojan_ws";
        // Both hints are present and disagree: the confirmed endpoint is vless_ws and the memory
        // says trojan_ws. The confirmed one must win.
        QTest::newRow("confirmed endpoint wins") << "auto"
                                                 << "n1-vless_ws"
                                                 << "trojan_ws"
                                                 << "n1-vless_ws";
        // The id "gone" matches no endpoint of the profile, so the choice falls through to the
        // next hint, the remembered trojan_ws, rather than straight to the node's first endpoint.
        QTest::newRow("confirmed but gone") << "auto"
                                            << "gone"
                                            << "trojan_ws"
                                            << "n1-trojan_ws";
        // The confirmed endpoint uses vless_ws and so does not fit the selected trojan_ws; an
        // explicit transport choice outranks what worked before.
        QTest::newRow("selected transport ignores both") << "trojan_ws"
                                                         << "n1-vless_ws"
                                                         << ""
                                                         << "n1-trojan_ws";
    }
    void startIndexOnTheNode() {
        QFETCH(QString, selected);
        QFETCH(QString, confirmed);
        QFETCH(QString, remembered);
        QFETCH(QString, id);
        EngineHarness h;
        // The memory is keyed by network as well as by node. The key is built from "wifi", so the
        // row works as long as that matches the network the engine picks up in engineOn, which
        // runs afterwards.
        if (!remembered.isEmpty())
            WorkingTransportMemory::record(WorkingTransportMemory::memoryNetworkKey(QStringLiteral("wifi")),
                                           kA, remembered, *h.prefs, h.time);
        VpnProvider& e = engineOn(h);
        // The stored transport is loaded before the row's value is set, so that loading does not
        // replace the value under test.
        capture(Access::loadSelectedProtocol(e));
        e.setSelectedProtocol(selected);
        if (!confirmed.isEmpty())
            Access::setConfirmedEndpoint(e, kA, confirmed);
        // The result is a position in orderedEndpoints, not in endpoints(), and has to be looked
        // up in that list.
        const int index = Access::initialEndpointIndex(e);
        QCOMPARE(Access::orderedEndpoints(e)[index].id(), id);
        QCOMPARE(e.selectedEndpoint()->serverIp(), kA);
    }

    // Probes the nodes in priority order and stops at the first one that answers. kC would be the
    // quickest at 100 ms but is not asked, because kB already settles the question; speed does not
    // outrank priority here.
    void preStartProbe() {
        EngineHarness h;
        VpnProvider& e = engineOn(h);
        h.runtime->probes.insert(kA, {false, 300ms, false});
        h.runtime->probes.insert(kB, {true, 200ms, false});
        h.runtime->probes.insert(kC, {true, 100ms, false});
        // Setup has published statuses already; they are dropped so that the count below covers
        // the probe alone.
        h.statusHistory.clear();
        auto done = capture(Access::probeBeforeStart(e));
        QVERIFY(h.time.advanceUntil([&] { return done->done; }, 3s));
        QCOMPARE(h.runtime->probedNodes, (QStringList{kA, kB})); // B decides: no third wave
        // The 300 ms equal the delay of kA's failure. Run one after the other, kA and kB would
        // take 300 + 200 = 500 ms, so the two probes overlap. The question mark stands for a node
        // that was not probed.
        QCOMPARE(h.eventsWith(QStringLiteral("node")),
                 QStringList{QStringLiteral("probe ms=300 n1/Finland:down n2/Netherlands:up n3/Germany:?")});
        QCOMPARE(e.nodeBook().stateOf(kA), NodeReachability::unreachable);
        QCOMPARE(e.nodeBook().stateOf(kB), NodeReachability::reachable);
        // Two nodes changed state, yet listeners get one notification for the whole probe.
        QCOMPARE(h.statusHistory.size(), 1);
        // The probe's results feed the start choice through the node book: kA is now known to be
        // unreachable, so kB takes its place.
        QCOMPARE(Access::startNodeChoice(e, false)->nodeIp, kB);
        QCOMPARE(e.unreachableNodes(), QStringList{kA});
        QVERIFY(e.isNodeUnreachable(kA));
    }

    // No probe for one node, a fresh manual pick, a reachable head of the chain or the last working node.
    void preStartProbeSkipped_data() {
        // The situation is a plain tag that the test body turns into setup; a new row needs a
        // matching branch there, or it runs with the default three nodes.
        QTest::addColumn<QString>("situation");
        QTest::newRow("single node") << "single";
        QTest::newRow("fresh manual pick") << "manual_fresh";
        QTest::newRow("head known reachable") << "reachable";
        QTest::newRow("head is the last working node") << "last_working";
    }
    void preStartProbeSkipped() {
        QFETCH(QString, situation);
        EngineHarness h;
        VpnProvider& e =
            situation == QLatin1String("single")
                ? engineOn(h, ProfileBuilder().node(kA).transports({QStringLiteral("vless_ws")}).build())
                : engineOn(h);
        // Both steps name node kB: the selection makes it the manual node, and the mark in the
        // node book makes that pick fresh.
        if (situation == QLatin1String("manual_fresh")) {
            Access::setSelectedEndpointId(e, QStringLiteral("n2-vless_ws"));
            e.nodeBook().markManualFresh(kB);
        }
        if (situation == QLatin1String("reachable"))
            e.nodeBook().recordProbe(kA, true);
        // kB is second by priority, but as the last working node it moves to the head of the
        // chain, and that is enough to skip the probe.
        if (situation == QLatin1String("last_working"))
            Access::setLastWorkingNode(e, kB);
        auto done = capture(Access::probeBeforeStart(e));
        // Time runs on for the full 3 s instead of stopping when the call is done, so a probe
        // started late would still show up in the checks below.
        h.time.advance(3s);
        QVERIFY(done->done);
        QVERIFY(h.runtime->probedNodes.isEmpty());
        QVERIFY(h.eventsWith(QStringLiteral("node")).isEmpty());
    }

    // A selected transport the profile lacks forces one refresh at most and leaves one notice.
    void selectedTransportMissing_data() {
        // The refreshed column tells the check whether the profile was just loaded, and
        // inFreshProfile decides whether the scripted refresh would bring tuic.
        QTest::addColumn<bool>("refreshed");
        QTest::addColumn<bool>("inFreshProfile");
        QTest::addColumn<int>("refreshes");
        QTest::addColumn<QString>("notice");
        QTest::newRow("missing, refresh brings it") << false << true << 1 << "";
        QTest::newRow("missing after the refresh") << false << false << 1 << "notice_protocol_unavailable";
        // The scripted profile does contain tuic here, so the notice together with a count of 0
        // proves that the refresh was not asked for.
        QTest::newRow("just refreshed: no second refresh")
            << true << true << 0 << "notice_protocol_unavailable";
    }
    void selectedTransportMissing() {
        QFETCH(bool, refreshed);
        QFETCH(bool, inFreshProfile);
        QFETCH(int, refreshes);
        QFETCH(QString, notice);
        EngineHarness h;
        VpnProvider& e =
            engineOn(h, ProfileBuilder().node(kA).transports({QStringLiteral("vless_ws")}).build());
        const VpnProfile next =
            ProfileBuilder()
                .node(kA)
                .transports(inFreshProfile ? QStringList{QStringLiteral("vless_ws"), QStringLiteral("tuic")}
                                           : QStringList{QStringLiteral("vless_ws")})
                .build();
        // The script entry is a delay, a result and an error. 500 ms is well inside the 2 s the
        // check is willing to wait.
        h.profiles->refreshes.push_back({500ms, FakeProfileSource::fresh(next), nullptr});
        e.setSelectedProtocol(QStringLiteral("tuic"));
        auto done = capture(Access::ensureSelectedProtocolAvailable(e, refreshed));
        QVERIFY(h.time.advanceUntil([&] { return done->done; }, 3s));
        QCOMPARE(h.profiles->refreshCalls.size(), refreshes);
        QCOMPARE(e.consumeConnectNotice(), notice);
        // Reading the notice also clears it, so a second reader gets an empty string and the
        // message is shown once.
        QCOMPARE(e.consumeConnectNotice(), QString());
    }

    // A refresh slower than 2 s is left running; the check goes on and the notice stays single.
    void selectedTransportSlowRefresh() {
        EngineHarness h;
        VpnProvider& e =
            engineOn(h, ProfileBuilder().node(kA).transports({QStringLiteral("vless_ws")}).build());
        // The refresh would bring hy2, but only after 5 s, so at the 2 s limit the profile still
        // has its single vless_ws endpoint.
        h.profiles->refreshes.push_back({5s, FakeProfileSource::fresh(threeNodes()), nullptr});
        e.setSelectedProtocol(QStringLiteral("hy2"));
        auto done = capture(Access::ensureSelectedProtocolAvailable(e, false));
        h.time.advance(2s);
        QVERIFY(done->done);
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                    .contains(QStringLiteral("selected transport unavailable=hy2 — using cascade")));
        // 2 s have passed already, so 3 s more reach the 5 s at which the refresh ends. The
        // endpoint count then goes from 1 to 7, which shows that giving up the wait did not cancel
        // the refresh.
        h.time.advance(3s);
        QCOMPARE(e.endpoints().size(), 7); // the slow refresh landed later
    }

    void whitelistProbe_data() {
        // whiteUp is the number of white anchors that answer, and controlUp switches the whole
        // control group on or off. The totals 4 and 3 in the expected lines are the lengths of the
        // default anchor lists.
        QTest::addColumn<int>("whiteUp");
        QTest::addColumn<bool>("controlUp");
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("notice");
        QTest::newRow("whitelist") << 2 << false << false
                                   << "whitelist-probe state=whitelist white=2/4 control=0/3"
                                   << "notice_whitelist_mode";
        // Same answers and same line as the row before, but the engine is connected, so the
        // finding is logged without a notice to the user.
        QTest::newRow("whitelist after confirmation")
            << 2 << false << true << "whitelist-probe state=whitelist white=2/4 control=0/3"
            << "";
        // This row and the first one mark the threshold: with no control site up, 1 of 4 white
        // sites leaves the state unknown, while 2 of 4 is enough for whitelist.
        QTest::newRow("one site only")
            << 1 << false << false << "whitelist-probe state=unknown white=1/4 control=0/3"
            << "";
        QTest::newRow("a node answers")
            << 4 << true << false << "whitelist-probe state=open white=4/4 control=3/3"
            << "";
    }
    void whitelistProbe() {
        QFETCH(int, whiteUp);
        QFETCH(bool, controlUp);
        QFETCH(bool, connected);
        QFETCH(QString, line);
        QFETCH(QString, notice);
        EngineHarness h;
        // Hosts are taken from the front of the default list and given an answer; a host without
        // an entry counts as down. With whiteUp at 2 the result is white=2/4.
        const auto white = WhitelistModeDetector::defaultWhiteAnchors();
        for (int i = 0; i < whiteUp; ++i)
            h.tcpAnswers.insert(white[i].host, 30);
        if (controlUp)
            for (const auto& anchor : WhitelistModeDetector::defaultControlAnchors())
                h.tcpAnswers.insert(anchor.host, 30);
        VpnProvider& e = engineOn(h);
        if (connected)
            Access::setState(e, VpnState::connected);
        auto done = capture(Access::probeWhitelist(e));
        QVERIFY(h.time.advanceUntil([&] { return done->done; }, 5s));
        QCOMPARE(h.eventsWith(QStringLiteral("net")), QStringList{line});
        QCOMPARE(e.consumeConnectNotice(), notice);
    }

    // A ping without a result says nothing about the node and must leave it unknown; an explicit
    // failure marks it unreachable.
    void recordNodePing() {
        EngineHarness h;
        VpnProvider& e = engineOn(h);
        h.statusHistory.clear();
        capture(e.recordNodePing(kA, std::nullopt));
        QCOMPARE(e.nodeBook().stateOf(kA), NodeReachability::unknown);
        capture(e.recordNodePing(kA, false));
        QCOMPARE(e.nodeBook().stateOf(kA), NodeReachability::unreachable);
        // The count runs from before the first ping, so it also shows that the ping without a
        // result sent no notification.
        QCOMPARE(h.statusHistory.size(), 1);
        capture(e.recordNodePing(kA, false)); // no change: no notification
        QCOMPARE(h.statusHistory.size(), 1);
        h.runtime->handshakes.insert(kA, NodeHandshakeResult{57});
        auto handshake = capture(e.measureNodeHandshake(kA));
        QCOMPARE(*handshake->value, std::optional<NodeHandshakeResult>(NodeHandshakeResult{57}));
    }

    // What the shell's engine face reads: copies of the published state, nulls where nothing is set.
    void publishedState() {
        EngineHarness h;
        VpnProvider& e = engineOn(h);
        QCOMPARE(e.endpoints().size(), 7);
        const QList<ServerCatalogEntry> catalog = e.serverCatalog();
        // The catalog groups endpoints by node, so 7 endpoints give 3 entries. Ordinals start at
        // 1, which is why the entry at index 1 has ordinal 2.
        QCOMPARE(catalog.size(), 3);
        QCOMPARE(catalog[1].serverIp(), kB);
        QCOMPARE(catalog[1].ordinal(), std::int64_t(2));
        // Nothing was picked by hand, as the empty manualServerIp below confirms, so the selected
        // endpoint is a computed default: the first one of the first node.
        QCOMPARE(e.selectedEndpoint()->id(), QStringLiteral("n1-vless_ws"));
        QCOMPARE(endpointOrder::transportKeyFor(*e.selectedEndpoint()), std::optional<QString>("vless_ws"));
        QVERIFY(!e.activeEndpoint());
        QVERIFY(!e.user());
        QCOMPARE(e.manualServerIp(), std::nullopt);
        QCOMPARE(vpnStateName(e.status().state()), QStringLiteral("disconnected"));
        QCOMPARE(e.canConnect(), true);
        QCOMPARE(e.selectedProtocol(), QStringLiteral("auto"));

        Access::setSelectedEndpointId(e, QStringLiteral("n2-trojan_ws"));
        QCOMPARE(e.manualServerIp(), std::optional<QString>(kB));
        // The manual pick fixes the node but not the transport. While the transport is auto, the
        // screen shows the node's first endpoint, vless_ws, although trojan_ws was the one
        // selected.
        QCOMPARE(e.displayEndpointForUi()->id(), QStringLiteral("n2-vless_ws"));
        // Once the engine is connecting, the endpoint being tried takes over the display from the
        // manual pick, so the screen shows what is actually happening.
        Access::setTrying(e, e.endpoints().last());
        Access::setState(e, VpnState::connecting);
        QCOMPARE(e.displayEndpointForUi()->id(), e.endpoints().last().id());
        // An attempt in progress already counts as an active tunnel for quitting, not just an
        // established one.
        QCOMPARE(e.isTunnelActiveForQuit(), true);
    }
};

// The guiless main runs on QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(VpnProviderNodesTest)
#include "test_vpn_provider_nodes.moc"
