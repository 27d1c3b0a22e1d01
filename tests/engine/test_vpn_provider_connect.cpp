// The connect sequence and the attempt over the fake runtime in virtual time: a connect that ends
// confirmed and what it stores, repeated presses, the wait for a profile, a disconnect at each stage,
// failed starts and checks walking the paths, the watchdog's tick limits, the overall limit, the
// re-apply, the exit preparation, and an engine destroyed mid-connect.

#include "support/capture.h"
#include "support/engine_harness.h"
#include "support/profile_builder.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

using Access = VpnProviderTestAccess;

Q_DECLARE_METATYPE(tavrin::testing::FakeRuntimeBackend::ConnectedWord)

namespace {

const QString kA = QStringLiteral("203.0.113.1");
const QString kB = QStringLiteral("203.0.113.2");

VpnProfile twoByTwo() {
    return ProfileBuilder()
        .node(kA, QStringLiteral("Finland"))
        .node(kB, QStringLiteral("Netherlands"))
        .transports({QStringLiteral("vless_ws"), QStringLiteral("trojan_ws")})
        .allowedExitIps({kA, kB})
        .build();
}

// A harness whose profile source answers with a fresh profile and whose runtime exits through kA.
void script(EngineHarness& h, const VpnProfile& profile = twoByTwo()) {
    h.profiles->refreshes.push_back({100ms, FakeProfileSource::fresh(profile), nullptr});
    h.runtime->defaultStart.delay = 500ms;
    h.runtime->defaultExit = PublicIpCheckResult::address(kA);
    h.runtime->defaultProbe = {true, 50ms, false};
}

bool connectedWithin(EngineHarness& h, Millis limit) {
    return h.time.advanceUntil([&] { return h.engine().status().state() == VpnState::connected; }, limit,
                               Millis(10));
}

} // namespace

class VpnProviderConnectTest : public QObject {
    Q_OBJECT

private slots:
    void connectEndsConfirmed() {
        EngineHarness h;
        script(h);
        VpnProvider& e = h.engine();
        auto done = capture(e.connect());
        QVERIFY2(connectedWithin(h, 5s), qPrintable(h.console.join(u'\n')));
        QVERIFY(done->done);
        QCOMPARE(e.activeEndpoint()->id(), QStringLiteral("n1-vless_ws"));
        QVERIFY(!e.tryingEndpoint());
        QVERIFY(!e.messageKey());
        QCOMPARE(h.runtime->startCalls.size(), 1);
        QCOMPARE(h.runtime->startCalls[0].budget->exitReadiness, 6000ms);
        QVERIFY(h.runtime->startCalls[0].budget->firstPathInEpisode);
        QCOMPARE(h.runtime->exitPolicies.last().healthExitIps, (QStringList{kA, kB}));
        QCOMPARE(h.runtime->exitPolicies.last().nodeAddresses, (QStringList{kA, kB}));
        QCOMPARE(h.profiles->promoted.size(), 1); // the fresh profile is stored once confirmed
        QVERIFY(!e.pendingProfile());
        QCOMPARE(e.lastWorkingNode(), std::optional<QString>(kA));
        QCOMPARE(h.prefs->getString(QStringLiteral("vpn_last_confirmed_endpoint_id")),
                 std::optional<QString>(QStringLiteral("n1-vless_ws")));
        QCOMPARE(h.prefs->getString(QLatin1String(VpnProvider::kLastWorkingServerKey)),
                 std::optional<QString>(kA));
        QVERIFY(h.eventsWith(QStringLiteral("connect"))
                    .contains(QStringLiteral("connected endpoint=n1-vless_ws/vless failover=false")));
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_HEALTH"))
                    .contains(QStringLiteral("connection confirmed active endpoint=n1-vless_ws/vless")));
        // The outbound line names no credential.
        const QStringList outbound = h.consoleWith(QStringLiteral("TAVRIN_CONFIG"));
        QCOMPARE(outbound.size(), 1);
        QVERIFY(outbound[0].contains(QStringLiteral("scheme=vless host=203.0.113.1 port=443 security=tls")));
        QVERIFY(outbound[0].endsWith(QStringLiteral("has_userinfo=true has_pbk=false has_sid=false")));
        QVERIFY(!outbound[0].contains(QStringLiteral("11111111")));
        // The status went connecting, then connected.
        QList<VpnState> states;
        for (const auto& s : h.statusHistory)
            if ((states.isEmpty() && s.state() != VpnState::disconnected) ||
                (!states.isEmpty() && states.last() != s.state()))
                states << s.state();
        QCOMPARE(states, (QList<VpnState>{VpnState::connecting, VpnState::connected}));
    }

    void secondPressIsIgnored_data() {
        QTest::addColumn<bool>("waitingProfile");
        QTest::addColumn<QString>("reason");
        QTest::newRow("connecting") << false << "already_connecting";
        QTest::newRow("waiting for a profile") << true << "already_waiting_profile";
    }
    void secondPressIsIgnored() {
        QFETCH(bool, waitingProfile);
        QFETCH(QString, reason);
        EngineHarness h;
        script(h);
        VpnProvider& e = h.engine();
        if (waitingProfile) {
            h.profiles->refreshes.front().delay = 3s;
            capture(e.refreshVpnConfig(false)); // a load in flight, as after sign-in
        }
        capture(e.connect());
        h.time.advance(50ms);
        capture(e.connect());
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                    .contains(QStringLiteral("connect ignored reason=") + reason));
        QVERIFY2(connectedWithin(h, 8s), qPrintable(h.console.join(u'\n')));
        QCOMPARE(h.runtime->startCalls.size(), 1);
        if (waitingProfile)
            QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                        .contains(QStringLiteral("connect resumed reason=profile_loaded")));
    }

    // Right after an offline start no profile is loaded and none is loading. The automatic connect
    // loads one itself and waits for it, however long the download takes within the wait's limit, and
    // takes a stored copy without asking the provider; a press keeps the connect's short refresh limit.
    void connectAtStartWaitsForTheStartLoad_data() {
        QTest::addColumn<bool>("atStart");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("connects");
        QTest::addColumn<bool>("firstForced"); // the first refresh asked past a stored copy
        QTest::addColumn<QString>("line");
        QTest::newRow("at start, a download slower than the refresh limit")
            << true << false << true << false << "connect resumed reason=profile_loaded";
        QTest::newRow("at start, a stored copy")
            << true << true << true << false << "connect requested hasProfile=true";
        QTest::newRow("a press, a download slower than the refresh limit")
            << false << false << false << true << "connect rejected reason=profile_not_loaded";
    }
    void connectAtStartWaitsForTheStartLoad() {
        QFETCH(bool, atStart);
        QFETCH(bool, stored);
        QFETCH(bool, connects);
        QFETCH(bool, firstForced);
        QFETCH(QString, line);
        EngineHarness h;
        script(h);
        h.profiles->refreshes.front() =
            stored ? FakeProfileSource::Refresh{0ms, FakeProfileSource::cached(twoByTwo()), nullptr}
                   : FakeProfileSource::Refresh{VpnProvider::kProfileRefreshLimit + 3s,
                                                FakeProfileSource::fresh(twoByTwo()), nullptr};
        h.account->signedIn = User(QStringLiteral("100001"));
        VpnProvider& e = h.engine();
        QVERIFY(capture(e.tryCachedAutoLogin())->value.value_or(false));
        auto done = capture(atStart ? e.connectAtStart() : e.connect());
        QCOMPARE(connectedWithin(h, 9s), connects);
        QVERIFY(done->done);
        QVERIFY2(h.consoleWith(QStringLiteral("TAVRIN_STATE")).contains(line),
                 qPrintable(h.console.join(u'\n')));
        QCOMPARE(h.profiles->refreshCalls.value(0), firstForced);
        if (!connects)
            QCOMPARE(e.messageKey(), std::optional<QString>(QStringLiteral("error_profile_not_loaded")));
    }

    // A disconnect at each stage drops the sequence at its next check and starts nothing after it.
    void disconnectDuringAStage_data() {
        QTest::addColumn<qint64>("at");
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("starts");
        QTest::newRow("profile refresh")
            << qint64(50) << "connect dropped reason=episode_cancelled stage=config" << 0;
        QTest::newRow("node probe") << qint64(120)
                                    << "connect dropped reason=episode_cancelled stage=node_probe" << 0;
        QTest::newRow("runtime start")
            << qint64(400) << "connect abandoned reason=episode_cancelled stage=connect_start" << 1;
        // The start returned at about 650 ms; the first tick's exit check answers at about 950 ms.
        QTest::newRow("first readiness check") << qint64(800) << "disconnect requested state=connecting" << 1;
    }
    void disconnectDuringAStage() {
        QFETCH(qint64, at);
        QFETCH(QString, line);
        QFETCH(int, starts);
        EngineHarness h;
        script(h);
        VpnProvider& e = h.engine();
        capture(e.connect());
        h.time.advance(Millis(at));
        auto stop = capture(e.disconnect());
        h.time.advance(20s);
        QVERIFY(stop->done);
        QVERIFY2(h.consoleWith(QStringLiteral("TAVRIN_STATE")).filter(line).size() == 1,
                 qPrintable(h.console.join(u'\n')));
        QCOMPARE(h.runtime->startCalls.size(), starts);
        QCOMPARE(e.status().state(), VpnState::disconnected);
        QVERIFY(!h.runtime->running());
        for (const VpnStatus& status : h.statusHistory)
            QVERIFY(status.state() != VpnState::connected);
        QVERIFY(h.profiles->promoted.isEmpty());
    }

    // A connect pressed while a disconnect still stops runs normally: the old disconnect's end leaves
    // the newer episode's state alone, whether its stop took a while or ended at once with its
    // "disconnected" word handled first. A press that is rejected leaves the engine disconnected.
    void connectDuringADisconnect_data() {
        QTest::addColumn<qint64>("stopMs");
        QTest::addColumn<bool>("rejected");
        QTest::addColumn<int>("ends");
        QTest::newRow("stop of 300 ms, press 50 ms in") << qint64(300) << false << int(VpnState::connected);
        QTest::newRow("instant stop, its word first") << qint64(0) << false << int(VpnState::connected);
        QTest::newRow("rejected press") << qint64(300) << true << int(VpnState::disconnected);
    }
    void connectDuringADisconnect() {
        QFETCH(qint64, stopMs);
        QFETCH(bool, rejected);
        QFETCH(int, ends);
        EngineHarness h;
        script(h);
        VpnProvider& e = h.engine();
        capture(e.connect());
        QVERIFY(connectedWithin(h, 5s));
        h.runtime->stopDelay = Millis(stopMs);
        auto stop = capture(e.disconnect());
        if (stopMs == 0) {
            VirtualTime::settle();
            QCOMPARE(e.status().state(), VpnState::disconnected);
        }
        h.time.advance(50ms);
        if (rejected) {
            ProfileBuilder none;
            none.node(kA).transports({QStringLiteral("vless_ws")}).disable(QStringLiteral("n1-vless_ws"));
            Access::applyProfile(e, none.build());
        }
        auto again = capture(e.connect());
        h.time.advance(30s);
        QVERIFY(stop->done);
        QVERIFY(again->done);
        QCOMPARE(int(e.status().state()), ends);
        const bool up = ends == int(VpnState::connected);
        QCOMPARE(h.runtime->running(), up);
        QCOMPARE(h.runtime->startCalls.size(), up ? 2 : 1);
        QCOMPARE(Access::healthPolling(e), up);
        QCOMPARE(e.isTunnelActiveForQuit(), up);
        if (up)
            QCOMPARE(e.activeEndpoint()->id(), QStringLiteral("n1-vless_ws"));
        else
            QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_ENDPOINT"))
                        .contains(QStringLiteral("connect rejected reason=no_enabled_endpoints")));
    }

    // Whether the runtime's "connected" word comes before its start returns, after it, or not at all,
    // the attempt is confirmed once: one start, one confirmation, one stored profile, no failover.
    void connectedWordAroundTheStart_data() {
        QTest::addColumn<FakeRuntimeBackend::ConnectedWord>("word");
        QTest::newRow("before the start returns") << FakeRuntimeBackend::ConnectedWord::beforeReturn;
        QTest::newRow("after the start returns") << FakeRuntimeBackend::ConnectedWord::afterReturn;
        QTest::newRow("never") << FakeRuntimeBackend::ConnectedWord::never;
    }
    void connectedWordAroundTheStart() {
        QFETCH(FakeRuntimeBackend::ConnectedWord, word);
        EngineHarness h;
        script(h);
        h.runtime->defaultStart.connectedWord = word;
        VpnProvider& e = h.engine();
        capture(e.connect());
        QVERIFY2(connectedWithin(h, 5s), qPrintable(h.console.join(u'\n')));
        h.time.advance(10s); // a late second confirmation would show by now
        QCOMPARE(e.status().state(), VpnState::connected);
        QCOMPARE(h.runtime->startCalls.size(), 1);
        QCOMPARE(e.activeEndpoint()->id(), QStringLiteral("n1-vless_ws"));
        QCOMPARE(h.profiles->promoted.size(), 1);
        QCOMPARE(h.consoleWith(QStringLiteral("TAVRIN_HEALTH"))
                     .filter(QStringLiteral("connection confirmed active endpoint="))
                     .size(),
                 1);
        QCOMPARE(h.eventsWith(QStringLiteral("connect")).filter(QStringLiteral("connected endpoint=")).size(),
                 1);
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_FAILOVER")).isEmpty());
        QCOMPARE(h.runtime->stopCalls, 0);
    }

    // Failed starts walk every path: the node's other transport first, then the next node.
    void failedStartsWalkThePaths() {
        EngineHarness h;
        script(h);
        // The forced refresh at the end brings the same profile: nothing left to try.
        h.profiles->refreshes.push_back({100ms, FakeProfileSource::cached(twoByTwo()), nullptr});
        h.runtime->defaultStart.result = false;
        h.runtime->starts.push_back(
            {false, 500ms, false, FakeRuntimeBackend::ConnectedWord::never, VpnStartFailure::exitTimeout});
        VpnProvider& e = h.engine();
        capture(e.connect());
        QVERIFY(h.time.advanceUntil([&] { return e.status().state() == VpnState::error; }, 20s, 10ms));
        QCOMPARE(e.messageKey(), std::optional<QString>(QStringLiteral("error_vpn_start_failed")));
        QCOMPARE(h.runtime->startCalls.size(), 4);
        QList<qint64> budgets;
        for (const auto& call : h.runtime->startCalls)
            budgets << call.budget->exitReadiness.count();
        QCOMPARE(budgets, (QList<qint64>{6000, 3000, 6000, 3000}));
        QVERIFY(!h.runtime->startCalls[1].budget->firstPathInEpisode);
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_FAILOVER"))
                    .contains(QStringLiteral("failover starts reason=native_start_exit_timeout")));
        QCOMPARE(h.consoleWith(QStringLiteral("TAVRIN_FAILOVER"))
                     .filter(QStringLiteral("failover starts reason=native_start_returned_false"))
                     .size(),
                 3);
    }

    // An exit address outside the allowed list fails the attempt at its first tick.
    void unexpectedExitFailsAtOnce() {
        EngineHarness h;
        script(h);
        h.runtime->exitAnswers = {PublicIpCheckResult::address(QStringLiteral("198.51.100.1"))};
        VpnProvider& e = h.engine();
        capture(e.connect());
        QVERIFY(connectedWithin(h, 10s));
        QCOMPARE(h.runtime->startCalls.size(), 2);
        QCOMPARE(e.activeEndpoint()->id(), QStringLiteral("n1-trojan_ws"));
        QVERIFY(!h.consoleWith(QStringLiteral("TAVRIN_FAILOVER"))
                     .filter(QStringLiteral(
                         "failover starts reason=health_hard_failure detail=unexpected_public_ip"))
                     .isEmpty());
    }

    // The tick that found the hard failure holds the watchdog until its failover has handed over: a
    // "connected" word meanwhile waits instead of checking the failed attempt alongside.
    void connectedWordDuringTheTicksFailoverWaits() {
        EngineHarness h;
        script(h);
        h.runtime->exitAnswers = {PublicIpCheckResult::address(QStringLiteral("198.51.100.1"))};
        h.runtime->defaultStart.connectedWord = FakeRuntimeBackend::ConnectedWord::never;
        VpnProvider& e = h.engine();
        capture(e.connect());
        QVERIFY(h.time.advanceUntil(
            [&] {
                return !h.consoleWith(QStringLiteral("TAVRIN_FAILOVER"))
                            .filter(QStringLiteral("reason=health_hard_failure"))
                            .isEmpty();
            },
            5s, 10ms));
        h.runtime->sendWord(QStringLiteral("connected"));
        h.time.advance(50ms);
        QVERIFY2(
            h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                .contains(QStringLiteral("native connected event deferred reason=health_check_in_progress")),
            qPrintable(h.allLines()));
        QVERIFY(connectedWithin(h, 10s));
        QCOMPARE(e.activeEndpoint()->id(), QStringLiteral("n1-trojan_ws"));
        QCOMPARE(h.runtime->startCalls.size(), 2);
    }

    // A core that never runs: the first try of a node waits 3 ticks, a repeat on the same node 1 tick.
    void watchdogTickLimits() {
        EngineHarness h;
        const VpnProfile profile = ProfileBuilder()
                                       .node(kA)
                                       .transports({QStringLiteral("vless_ws"), QStringLiteral("trojan_ws")})
                                       .allowedExitIps({kA})
                                       .build();
        script(h, profile);
        h.profiles->refreshes.push_back({100ms, FakeProfileSource::cached(profile), nullptr});
        h.runtime->isRunningAnswers = std::deque<bool>(100, false); // every check: native_not_running
        // No "connected" word either: its handler would fail the attempt over at once.
        h.runtime->defaultStart.connectedWord = FakeRuntimeBackend::ConnectedWord::never;
        VpnProvider& e = h.engine();
        capture(e.connect());
        QVERIFY(h.time.advanceUntil([&] { return e.status().state() == VpnState::error; }, 40s, 10ms));
        QCOMPARE(h.runtime->startCalls.size(), 2);
        const qint64 first = h.runtime->startCalls[0].at.count();
        const qint64 second = h.runtime->startCalls[1].at.count();
        QVERIFY2(second - first >= 4000, qPrintable(QString::number(second - first)));
        QCOMPARE(e.messageKey(), std::optional<QString>(QStringLiteral("error_connection_not_established")));
        QVERIFY(!h.consoleWith(QStringLiteral("TAVRIN_FAILOVER"))
                     .filter(QStringLiteral("initial_health_timeout ticks=3"))
                     .isEmpty());
        QVERIFY(!h.consoleWith(QStringLiteral("TAVRIN_FAILOVER"))
                     .filter(QStringLiteral("initial_health_timeout ticks=1"))
                     .isEmpty());
    }

    void overallLimit() {
        EngineHarness h;
        script(h);
        h.runtime->defaultStart.delay = 40s;
        VpnProvider& e = h.engine();
        capture(e.connect());
        QVERIFY(h.time.advanceUntil([&] { return e.status().state() == VpnState::error; }, 45s, 10ms));
        QCOMPARE(e.messageKey(), std::optional<QString>(QStringLiteral("error_connection_timeout")));
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                    .contains(QStringLiteral("connect aborted reason=overall_timeout")));
        QVERIFY(h.time.monotonic() < 32s);
    }

    void expiredSessionRejectsTheConnect() {
        EngineHarness h;
        VpnProvider& e = h.engine();
        Access::applyProfile(e, twoByTwo()); // loaded, but never refreshed
        h.profiles->refreshes.push_back(
            {100ms, std::nullopt, std::make_exception_ptr(ApiException(401, QStringLiteral("expired")))});
        auto done = capture(e.connect());
        h.time.advance(3s);
        QVERIFY(done->done);
        QCOMPARE(e.messageKey(), std::optional<QString>(QStringLiteral("session_expired")));
        QCOMPARE(e.status().state(), VpnState::disconnected);
        QVERIFY(h.runtime->startCalls.isEmpty());
    }

    // A failed stop ends in error, and no automatic retry reconnects against the user's wish.
    void failedDisconnectDoesNotReconnect() {
        EngineHarness h;
        script(h);
        VpnProvider& e = h.engine();
        capture(e.connect());
        QVERIFY(connectedWithin(h, 5s));
        h.runtime->stopThrows = true;
        capture(e.disconnect());
        h.time.advance(200ms);
        QCOMPARE(e.status().state(), VpnState::error);
        QCOMPARE(e.messageKey(), std::optional<QString>(QStringLiteral("error_disconnect_failed")));
        h.time.advance(120s);
        QCOMPARE(h.runtime->startCalls.size(), 1);
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                    .contains(QStringLiteral("error auto-retry skipped reason=user_disconnect")));
    }

    // Requests within the debounce make one re-apply: one disconnect and one connect.
    void reapplyIsDebounced() {
        EngineHarness h;
        script(h);
        VpnProvider& e = h.engine();
        capture(e.connect());
        QVERIFY(connectedWithin(h, 5s));
        e.reapplyIfConnected();
        h.time.advance(500ms);
        e.reapplyIfConnected();
        h.time.advance(500ms);
        e.reapplyIfConnected();
        QCOMPARE(h.runtime->startCalls.size(), 1); // still waiting for the last request's 800 ms
        QVERIFY(h.time.advanceUntil([&] { return h.runtime->startCalls.size() == 2; }, 5s, 10ms));
        QVERIFY(connectedWithin(h, 10s));
        h.time.advance(20s);
        QCOMPARE(h.runtime->startCalls.size(), 2);
        QCOMPARE(h.runtime->stopCalls, 1);
        QCOMPARE(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                     .filter(QStringLiteral("reapply settings -> reconnect"))
                     .size(),
                 1);
        // Outside connected a request does nothing.
        capture(e.disconnect());
        h.time.advance(1s);
        e.reapplyIfConnected();
        h.time.advance(5s);
        QCOMPARE(h.runtime->startCalls.size(), 2);
    }

    void exitPreparationStopsConnects() {
        EngineHarness h;
        script(h);
        VpnProvider& e = h.engine();
        capture(e.connect());
        QVERIFY(connectedWithin(h, 5s));
        auto exit = capture(e.prepareForExit());
        VirtualTime::settle();
        QVERIFY(exit->done && exit->value->hadCore);
        QCOMPARE(e.status().state(), VpnState::connected); // the state is left as it is
        QVERIFY(e.isTunnelActiveForQuit());
        capture(e.connect());
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                    .contains(QStringLiteral("connect ignored reason=app_exiting")));
        QCOMPARE(h.runtime->startCalls.size(), 1);
    }

    void destroyedMidConnect_data() {
        QTest::addColumn<qint64>("at");
        QTest::newRow("refresh") << qint64(50);
        QTest::newRow("start") << qint64(300);
        QTest::newRow("first check") << qint64(800);
    }
    void destroyedMidConnect() {
        QFETCH(qint64, at);
        EngineHarness h;
        script(h);
        auto done = capture(h.engine().connect());
        h.time.advance(Millis(at));
        h.destroyEngine();
        h.time.advance(40s);
        QVERIFY(done->done);
    }
};

QTEST_GUILESS_MAIN(VpnProviderConnectTest)
#include "test_vpn_provider_connect.moc"
