// Manual server selection over the fake runtime in virtual time: a tap while disconnected, connecting
// and connected, re-taps and the 20-second gate, an interrupted switch, a failed switch walking on from
// the target's node without going back, a disconnect while a failed switch gives up, a tap on a node
// without endpoints, and what a selection stores.

#include "support/capture.h"
#include "support/engine_harness.h"
#include "support/profile_builder.h"

#include <QSignalSpy>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

using Access = VpnProviderTestAccess;

namespace {

const QString kA = ProfileBuilder::kNodes[0];
const QString kB = ProfileBuilder::kNodes[1];
const QString kC = ProfileBuilder::kNodes[2];

// Two paths per node: nX-vless_ws first, nX-trojan_ws second.
VpnProfile nodes(const QStringList& addresses) {
    return ProfileBuilder()
        .nodes(addresses)
        .transports({QStringLiteral("vless_ws"), QStringLiteral("trojan_ws")})
        .allowedExitIps({kA, kB, kC})
        .build();
}

void script(EngineHarness& h, const VpnProfile& profile) {
    h.profiles->refreshes.push_back({100ms, FakeProfileSource::fresh(profile), nullptr});
    h.runtime->defaultStart.delay = 500ms;
    h.runtime->defaultExit = PublicIpCheckResult::address(kA);
    h.runtime->defaultProbe = {true, 50ms, false};
}

FakeRuntimeBackend::Start failedStart(Millis delay = 500ms) {
    return {false, delay, false, FakeRuntimeBackend::ConnectedWord::never, VpnStartFailure::startFailed};
}

bool settledIn(EngineHarness& h, Millis limit) {
    return h.time.advanceUntil(
        [&] {
            const VpnState s = h.engine().status().state();
            return (s == VpnState::connected || s == VpnState::error) &&
                   !Access::switchInProgress(h.engine());
        },
        limit, 10ms);
}

// An engine connected on n1-vless_ws (node A).
VpnProvider& connectedOnA(EngineHarness& h, const QStringList& addresses = {kA, kB}) {
    script(h, nodes(addresses));
    VpnProvider& e = h.engine();
    capture(e.connect());
    if (!h.time.advanceUntil([&] { return e.status().state() == VpnState::connected; }, 10s, 10ms))
        qFatal("no connect: %s", qPrintable(h.console.join(u'\n')));
    h.clearLines();
    return e;
}

QString activeId(const VpnProvider& e) {
    return e.activeEndpoint() ? e.activeEndpoint()->id() : QString();
}

} // namespace

class VpnProviderManualTest : public QObject {
    Q_OBJECT

private slots:
    // A tap while disconnected only stores the selection; while connecting or connected it switches at
    // once, showing the old endpoint until the new one is confirmed.
    void tapByState_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("starts");
        QTest::newRow("disconnected") << "disconnected"
                                      << "";
        QTest::newRow("connecting") << "connecting"
                                    << "AB";
        QTest::newRow("connected") << "connected"
                                   << "AB";
    }
    void tapByState() {
        QFETCH(QString, state);
        QFETCH(QString, starts);
        EngineHarness h;
        script(h, nodes({kA, kB}));
        VpnProvider& e = h.engine();
        if (state == QLatin1String("disconnected")) {
            capture(e.refreshVpnConfig(false));
            h.time.advance(200ms);
        } else {
            capture(e.connect());
            const bool reached = h.time.advanceUntil(
                [&] {
                    return state == QLatin1String("connected") ? e.status().state() == VpnState::connected
                                                               : !h.runtime->startCalls.isEmpty();
                },
                10s, 10ms);
            QVERIFY(reached);
        }
        QCOMPARE(e.selectedEndpoint()->serverIp(), kA);
        h.clearLines();

        auto took = capture(e.selectServer(kB));
        QVERIFY(took->done && *took->value);
        QCOMPARE(e.selectedEndpointId(), std::optional<QString>(QStringLiteral("n2-vless_ws")));
        QCOMPARE(e.manualServerIp(), std::optional<QString>(kB));
        QCOMPARE(h.prefs->getString(QLatin1String(VpnProvider::kSelectedEndpointIdKey)),
                 std::optional<QString>(QStringLiteral("n2-vless_ws")));
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                    .contains(QStringLiteral("manual selected endpoint=n2-vless_ws")));

        if (state == QLatin1String("disconnected")) {
            h.time.advance(5s);
            QCOMPARE(h.startedNodes(), starts);
            QCOMPARE(e.status().state(), VpnState::disconnected);
            QVERIFY(e.nodeBook().isManualFresh(kB));
            QCOMPARE(e.selectedEndpoint()->id(), QStringLiteral("n2-vless_ws"));
            QCOMPARE(e.displayEndpointForUi()->id(), QStringLiteral("n2-vless_ws"));
            return;
        }
        const QString from =
            state == QLatin1String("connected") ? QStringLiteral("n1-vless_ws/vless") : QStringLiteral("-");
        QVERIFY2(
            h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                .contains(QStringLiteral("manual switch started from=%1 to=n2-vless_ws/vless").arg(from)),
            qPrintable(h.allLines()));
        QCOMPARE(e.status().state(), VpnState::connecting);
        QCOMPARE(e.messageKey(), std::optional<QString>(QStringLiteral("status_switching_server")));
        if (state == QLatin1String("connected")) {
            // The home screen and the status keep showing the tunnel the switch came from.
            QCOMPARE(e.displayEndpointForUi()->id(), QStringLiteral("n1-vless_ws"));
            QCOMPARE(e.status().serverAddress(), std::optional<QString>(kA));
        }
        QVERIFY2(settledIn(h, 15s), qPrintable(h.allLines()));
        QCOMPARE(e.status().state(), VpnState::connected);
        QCOMPARE(h.startedNodes(), starts);
        QCOMPARE(activeId(e), QStringLiteral("n2-vless_ws"));
        QCOMPARE(e.displayEndpointForUi()->id(), QStringLiteral("n2-vless_ws"));
        QVERIFY(!e.messageKey());
        QCOMPARE(h.runtime->startCalls.last().budget->exitReadiness, 6000ms);
        const QString all = h.allLines();
        QVERIFY2(all.contains(QStringLiteral("stopping VPN reason=manual_endpoint_switch")), qPrintable(all));
        QVERIFY2(all.contains(QStringLiteral("failover success active endpoint=n2-vless_ws/vless")),
                 qPrintable(all));
        QVERIFY(
            all.contains(QStringLiteral("switch.new_tunnel_started endpoint=n2-vless_ws/vless result=true")));
        QVERIFY(all.contains(QStringLiteral("connect_start +0ms total=0ms reason=switch")));
        // What a confirmed switch stores.
        QCOMPARE(e.lastWorkingNode(), std::optional<QString>(kB));
        QCOMPARE(h.prefs->getString(QLatin1String(VpnProvider::kLastWorkingServerKey)),
                 std::optional<QString>(kB));
        QVERIFY(!e.nodeBook().isManualFresh(kB));
    }

    // Re-tapping the selection: nothing while the tunnel runs on its node; a switch back when it runs
    // elsewhere; a switch to a node started by hand less than 20 s ago is ignored and stores nothing.
    void reTapOnTheTunnelNode() {
        EngineHarness h;
        VpnProvider& e = connectedOnA(h);
        e.selectEndpoint(QStringLiteral("n1-vless_ws")); // a new pick on the node it already runs on
        h.time.advance(3s);
        QCOMPARE(h.startedNodes(), QStringLiteral("A"));
        h.clearLines();
        QSignalSpy changes(&e, &VpnProvider::changed);
        e.selectEndpoint(QStringLiteral("n1-vless_ws"));
        QCOMPARE(changes.count(), 0);
        h.time.advance(3s);
        QCOMPARE(h.startedNodes(), QStringLiteral("A"));
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT")).isEmpty());
        QVERIFY(e.nodeBook().isManualFresh(kA));
    }
    void reTapSwitchesBackToTheSelectedNode() {
        EngineHarness h;
        VpnProvider& e = connectedOnA(h);
        // A selection of B that outlived a move of the tunnel to A.
        Access::setSelectedEndpointId(e, QStringLiteral("n2-vless_ws"));
        e.selectEndpoint(QStringLiteral("n2-vless_ws"));
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                    .contains(QStringLiteral("manual reselected endpoint=n2-vless_ws")));
        QVERIFY2(settledIn(h, 10s), qPrintable(h.allLines()));
        QCOMPARE(activeId(e), QStringLiteral("n2-vless_ws"));
        QCOMPARE(h.startedNodes(), QStringLiteral("AB"));
    }
    void tapTooSoonIsIgnored() {
        EngineHarness h;
        VpnProvider& e = connectedOnA(h);
        capture(e.selectServer(kB));
        QVERIFY(settledIn(h, 10s));
        capture(e.selectServer(kA));
        QVERIFY(settledIn(h, 10s));
        QCOMPARE(activeId(e), QStringLiteral("n1-vless_ws"));
        QVERIFY(h.time.monotonic() < 20s);
        h.clearLines();

        // B was started by hand moments ago: the tap is ignored and nothing of it is kept.
        auto took = capture(e.selectServer(kB));
        QVERIFY(*took->value);
        h.time.advance(3s);
        QCOMPARE(h.startedNodes(), QStringLiteral("ABA"));
        QVERIFY(h.eventsWith(QStringLiteral("node"))
                    .contains(QStringLiteral("manual=n2/Netherlands ignored reason=retry_too_soon")));
        QCOMPARE(e.selectedEndpointId(), std::optional<QString>(QStringLiteral("n1-vless_ws")));
        QCOMPARE(h.prefs->getString(QLatin1String(VpnProvider::kSelectedEndpointIdKey)),
                 std::optional<QString>(QStringLiteral("n1-vless_ws")));
        QVERIFY(!e.nodeBook().isManualFresh(kB));

        // Twenty seconds after that start the same tap switches.
        h.time.advance(20s);
        capture(e.selectServer(kB));
        QVERIFY(settledIn(h, 10s));
        QCOMPARE(h.startedNodes(), QStringLiteral("ABAB"));
        QCOMPARE(activeId(e), QStringLiteral("n2-vless_ws"));
    }

    // A tap during a switch: the same target again starts nothing; another one interrupts, the tunnel
    // the switch came from included (it has been stopped, so going back is a switch of its own).
    void interrupt_data() {
        QTest::addColumn<QString>("second");
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("active");
        QTest::newRow("same target") << kB << "AB"
                                     << "n2-vless_ws";
        QTest::newRow("another node") << kC << "ABC"
                                      << "n3-vless_ws";
        QTest::newRow("back to the origin") << kA << "ABA"
                                            << "n1-vless_ws";
    }
    void interrupt() {
        QFETCH(QString, second);
        QFETCH(QString, starts);
        QFETCH(QString, active);
        EngineHarness h;
        VpnProvider& e = connectedOnA(h, {kA, kB, kC});
        h.runtime->starts.push_back({true, 3s, false, FakeRuntimeBackend::ConnectedWord::beforeReturn, {}});
        capture(e.selectServer(kB));
        QVERIFY(h.time.advanceUntil([&] { return h.runtime->startCalls.size() == 2; }, 5s, 10ms));
        capture(e.selectServer(second));
        if (second != kB)
            QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                        .contains(QStringLiteral("manual switch interrupt requested endpoint=") + active));
        QVERIFY2(settledIn(h, 15s), qPrintable(h.allLines()));
        h.time.advance(5s);
        QCOMPARE(h.startedNodes(), starts);
        QCOMPARE(e.status().state(), VpnState::connected);
        QCOMPARE(activeId(e), active);
        if (second != kB)
            QVERIFY2(
                h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                    .contains(QStringLiteral("connect abandoned reason=episode_cancelled stage=manual_switch "
                                             "serial=2 current=3")),
                qPrintable(h.allLines()));
    }

    // A failed switch walks the plan from the target's node and never restores the old tunnel: the
    // start, a hard check failure and the watchdog's limit each move to the next path; a target whose
    // paths all fail moves to another node (and forgets the manual pick once confirmed there); nothing
    // left ends in error.
    void failedSwitch_data() {
        QTest::addColumn<int>("failedStarts"); // B's starts that fail
        QTest::addColumn<QString>("exitOnB");  // "ok", "unexpected" (hard) or "empty" (soft, to the limit)
        QTest::addColumn<bool>("everythingFails");
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("active"); // empty: ends in error
        QTest::addColumn<QString>("messageKey");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("start fails: the target's next path")
            << 1 << "ok" << false << "ABB"
            << "n2-trojan_ws"
            << ""
            << QStringList{
                   "manual switch failed reason=native_start_returned_false "
                   "endpoint=n2-vless_ws/vless restore_previous=false",
                   "manual switch failover reason=native_start_returned_false next=n2-trojan_ws/trojan "
                   "node=n2/Netherlands",
                   "stopping VPN reason=manual_endpoint_switch_same_server_failover"};
        QTest::newRow("hard check failure: the target's next path")
            << 0 << "unexpected" << false << "ABB"
            << "n2-trojan_ws"
            << ""
            << QStringList{"manual switch failed reason=unexpected_public_ip endpoint=n2-vless_ws/vless "
                           "restore_previous=false"};
        QTest::newRow("watchdog limit: the target's next path")
            << 0 << "empty" << false << "ABB"
            << "n2-trojan_ws"
            << ""
            << QStringList{"manual switch failed reason=health_timeout endpoint=n2-vless_ws/vless",
                           "manual switch failover reason=health_timeout next=n2-trojan_ws/trojan"};
        QTest::newRow("the target's paths all fail: another node")
            << 2 << "ok" << false << "ABBA"
            << "n1-vless_ws"
            << ""
            << QStringList{"node exhausted=n2/Netherlands marked=unreachable cause=start_failed",
                           "node manual=cleared node=n2/Netherlands reason=failover_confirmed_on=n1/Finland"};
        QTest::newRow("nothing left")
            << 2 << "ok" << true << "ABBAA"
            << ""
            << "error_vpn_start_failed"
            << QStringList{"connect episode_end reason=switch_failed error=error_vpn_start_failed",
                           "stopping VPN reason=manual_endpoint_switch_failed",
                           "error auto-retry scheduled in="};
    }
    void failedSwitch() {
        QFETCH(int, failedStarts);
        QFETCH(QString, exitOnB);
        QFETCH(bool, everythingFails);
        QFETCH(QString, starts);
        QFETCH(QString, active);
        QFETCH(QString, messageKey);
        QFETCH(QStringList, lines);
        EngineHarness h;
        VpnProvider& e = connectedOnA(h);
        for (int i = 0; i < failedStarts; ++i)
            h.runtime->starts.push_back(failedStart());
        if (everythingFails)
            h.runtime->defaultStart = failedStart();
        if (exitOnB == QLatin1String("unexpected"))
            h.runtime->exitAnswers = {PublicIpCheckResult::address(QStringLiteral("198.51.100.1"))};
        if (exitOnB == QLatin1String("empty"))
            h.runtime->defaultExit = PublicIpCheckResult{200, QString(), std::nullopt};
        capture(e.selectServer(kB));
        if (exitOnB == QLatin1String("empty")) {
            QVERIFY2(h.time.advanceUntil(
                         [&] { return h.allLines().contains(QStringLiteral("reason=health_timeout")); }, 20s,
                         10ms),
                     qPrintable(h.allLines()));
            h.runtime->defaultExit = PublicIpCheckResult::address(kA);
        }
        QVERIFY2(settledIn(h, 40s), qPrintable(h.allLines()));
        const QString all = h.allLines();
        QCOMPARE(h.startedNodes(), starts);
        QCOMPARE(activeId(e), active);
        QCOMPARE(e.status().state(), active.isEmpty() ? VpnState::error : VpnState::connected);
        QCOMPARE(e.messageKey().value_or(QString()), messageKey);
        for (const QString& line : lines)
            QVERIFY2(all.contains(line), qPrintable(line + u'\n' + all));
        QVERIFY(!all.contains(QStringLiteral("restore_previous=true")));
        // A pick forgotten after a confirmed failover elsewhere is removed from the preferences too.
        if (lines.join(u'\n').contains(QStringLiteral("manual=cleared"))) {
            QVERIFY(!e.selectedEndpointId());
            QVERIFY(!h.prefs->getString(QLatin1String(VpnProvider::kSelectedEndpointIdKey)));
        }
        if (active.isEmpty()) {
            QVERIFY(!e.tryingEndpoint());
            QVERIFY(Access::errorRetryPending(e));
        }
    }

    // The old tunnel does not stop: the target counts as failed and the next path is tried; when that
    // stop fails too, the switch gives up without a path of its own.
    void oldTunnelDoesNotStop() {
        EngineHarness h;
        VpnProvider& e = connectedOnA(h);
        h.runtime->isRunningAnswers = std::deque<bool>(400, true);
        capture(e.selectServer(kB));
        QVERIFY2(settledIn(h, 60s), qPrintable(h.allLines()));
        const QString all = h.allLines();
        QCOMPARE(h.startedNodes(), QStringLiteral("A"));
        QCOMPARE(e.status().state(), VpnState::error);
        QCOMPARE(e.messageKey(), std::optional<QString>(QStringLiteral("error_connection_not_established")));
        QVERIFY2(all.contains(QStringLiteral("stop wait timeout reason=manual_endpoint_switch")),
                 qPrintable(all));
        QVERIFY(all.contains(QStringLiteral("manual switch failed reason=stop_not_confirmed")));
        QVERIFY(all.contains(
            QStringLiteral("manual switch failover reason=stop_not_confirmed next=n2-trojan_ws")));
        QVERIFY(all.contains(
            QStringLiteral("manual switch failed reason=same_server_failover_stop_not_confirmed")));
        QCOMPARE(all.count(QStringLiteral("manual switch failover reason=")), 1);
    }

    // A disconnect while a failed switch gives up (its old tunnel still stopping) leaves the engine
    // disconnected with no retry behind it; a connect right after it runs as usual.
    void disconnectDuringTheGiveUp_data() {
        QTest::addColumn<bool>("reconnect");
        QTest::newRow("disconnect") << false;
        QTest::newRow("disconnect, then connect") << true;
    }
    void disconnectDuringTheGiveUp() {
        QFETCH(bool, reconnect);
        EngineHarness h;
        VpnProvider& e = connectedOnA(h);
        h.runtime->starts = {failedStart(), failedStart(), failedStart(), failedStart()};
        h.runtime->stopDelay = 3s;
        capture(e.selectServer(kB));
        QVERIFY2(h.time.advanceUntil(
                     [&] {
                         return h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                             .contains(QStringLiteral("stopping VPN reason=manual_endpoint_switch_failed"));
                     },
                     40s, 10ms),
                 qPrintable(h.allLines()));
        const Millis giveUpStop = h.time.monotonic();
        h.runtime->stopDelay = 0ms; // the user's stop runs once the give-up's has ended, at once
        capture(e.disconnect());
        // The give-up's stop ends at 3 s, the user's right after it, then its 250 ms settle.
        h.time.advance(giveUpStop + 3300ms - h.time.monotonic());
        QCOMPARE(e.status().state(), VpnState::disconnected);
        // A connect right after the disconnect.
        if (reconnect)
            capture(e.connect());
        h.time.advance(5s);
        QCOMPARE(e.status().state(), reconnect ? VpnState::connected : VpnState::disconnected);
        QVERIFY(!Access::errorRetryPending(e));
        QVERIFY(!e.messageKey());
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                    .contains(QStringLiteral(
                        "manual switch give-up dropped reason=cancelled error=error_vpn_start_failed")));
        const qsizetype starts = h.runtime->startCalls.size();
        h.time.advance(120s);
        QCOMPARE(h.runtime->startCalls.size(), starts);
        QVERIFY(!h.console.join(u'\n').contains(QStringLiteral("error auto-retry scheduled")));
    }

    // A disconnect while the failed switch stops its tunnel for the next path ends the switch there.
    void disconnectDuringTheSwitchFailover() {
        EngineHarness h;
        VpnProvider& e = connectedOnA(h);
        h.runtime->starts = {failedStart()};
        capture(e.selectServer(kB));
        QVERIFY(h.time.advanceUntil(
            [&] {
                return !h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                            .filter(QStringLiteral("manual switch failover reason="))
                            .isEmpty();
            },
            10s, 1ms));
        capture(e.disconnect());
        h.time.advance(30s);
        QCOMPARE(e.status().state(), VpnState::disconnected);
        QCOMPARE(h.startedNodes(), QStringLiteral("AB"));
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                    .contains(QStringLiteral(
                        "manual switch failover dropped reason=cancelled next=n2-trojan_ws/trojan")));
    }

    // A tap on a node marked unreachable clears the mark and half-opens its breaker by hand, so the
    // switch is the probe; its success closes the breaker.
    void tapOnAnUnreachableNode() {
        EngineHarness h;
        VpnProvider& e = connectedOnA(h, {kA, kB, kC});
        QCOMPARE(e.nodeBook().recordConnectFailed(kB, QStringLiteral("timeout"), {kA, kB, kC}, false),
                 NodeBreakerOutcome::opened);
        QVERIFY(e.isNodeUnreachable(kB));
        capture(e.selectServer(kB));
        QCOMPARE(e.nodeBook().breakerHalfOpenBy(kB), std::optional(NodeBreakerHalfOpenBy::manual));
        QVERIFY(!e.isNodeUnreachable(kB));
        QVERIFY2(settledIn(h, 10s), qPrintable(h.allLines()));
        QCOMPARE(activeId(e), QStringLiteral("n2-vless_ws"));
        const QStringList node = h.eventsWith(QStringLiteral("node"));
        for (const char* line :
             {"manual=n2/Netherlands mark=cleared", "breaker=half_open node=n2/Netherlands probe=vless_ws",
              "breaker=closed node=n2/Netherlands after=manual"})
            QVERIFY2(node.contains(QLatin1String(line)), qPrintable(node.join(u'\n')));
        QCOMPARE(e.nodeBook().breakerStateOf(kB), NodeBreakerState::closed);
    }

    // A node without endpoints: one forced refresh, then its endpoint, or a refusal; a newer tap wins.
    void nodeWithoutEndpoints_data() {
        QTest::addColumn<QString>("refresh"); // "adds", "same" or "error"
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("line");
        QTest::newRow("the refresh brings it") << "adds" << true << "manual selected endpoint=n3-vless_ws";
        QTest::newRow("still missing")
            << "same" << false << "node tap ignored reason=no_endpoints server=" + kC;
        QTest::newRow("refresh fails")
            << "error" << false << "profile refresh failed reason=node_has_no_endpoints";
    }
    void nodeWithoutEndpoints() {
        QFETCH(QString, refresh);
        QFETCH(bool, result);
        QFETCH(QString, line);
        EngineHarness h;
        script(h, nodes({kA, kB}));
        VpnProvider& e = h.engine();
        capture(e.refreshVpnConfig(false));
        h.time.advance(200ms);
        if (refresh == QLatin1String("error"))
            h.profiles->refreshes.push_back({100ms, std::nullopt, nullptr});
        else
            h.profiles->refreshes.push_back(
                {100ms,
                 FakeProfileSource::fresh(
                     nodes(refresh == QLatin1String("adds") ? QStringList{kA, kB, kC} : QStringList{kA, kB})),
                 nullptr});
        auto took = capture(e.selectServer(kC));
        h.time.advance(1s);
        QVERIFY(took->done);
        QCOMPARE(*took->value, result);
        QCOMPARE(h.profiles->refreshCalls.last(), true);
        const QStringList endpointLines = h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"));
        QVERIFY(endpointLines.contains(
            QStringLiteral("node has no endpoints server=%1 — refreshing profile").arg(kC)));
        QVERIFY2(endpointLines.contains(line), qPrintable(endpointLines.join(u'\n')));
        QCOMPARE(e.manualServerIp(), result ? std::optional<QString>(kC) : std::nullopt);
        QCOMPARE(h.runtime->startCalls.size(), 0);
    }
    void newerTapSupersedes() {
        EngineHarness h;
        script(h, nodes({kA, kB}));
        VpnProvider& e = h.engine();
        capture(e.refreshVpnConfig(false));
        h.time.advance(200ms);
        h.profiles->refreshes.push_back({1s, FakeProfileSource::fresh(nodes({kA, kB, kC})), nullptr});
        auto first = capture(e.selectServer(kC));
        h.time.advance(100ms);
        auto second = capture(e.selectServer(kB));
        h.time.advance(3s);
        QVERIFY(first->done && second->done);
        QCOMPARE(*first->value, false);
        QCOMPARE(*second->value, true);
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                    .contains(QStringLiteral("node tap superseded server=") + kC));
        QCOMPARE(e.manualServerIp(), std::optional<QString>(kB));
    }

    // The transport choice: normalised, kept, and notified only when it changes.
    void selectedProtocol() {
        EngineHarness h;
        VpnProvider& e = h.engine();
        QSignalSpy changes(&e, &VpnProvider::changed);
        e.setSelectedProtocol(QStringLiteral("tuic"));
        e.setSelectedProtocol(QStringLiteral("tuic"));
        QCOMPARE(e.selectedProtocol(), QStringLiteral("tuic"));
        e.setSelectedProtocol(QStringLiteral("wireguard"));
        QCOMPARE(e.selectedProtocol(), QStringLiteral("auto"));
        e.setSelectedProtocol(QStringLiteral("nonsense"));
        QCOMPARE(changes.count(), 2);
    }
};

QTEST_GUILESS_MAIN(VpnProviderManualTest)
#include "test_vpn_provider_manual.moc"
