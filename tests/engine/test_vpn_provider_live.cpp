// Live health over the fake runtime in virtual time: the failures a confirmed tunnel's checks meet and
// the decisions they give (glitch, keep the path, unhealthy, live failover, fail closed), the settling
// window, the busy and stale rules, a recovering tunnel whose counter is 0, every runtime status word in
// each state, the screen-on liveness check with its forced reconnect, and a failing word handler.

#include "base/async.h"
#include "support/capture.h"
#include "support/console_lines.h"
#include "support/engine_harness.h"
#include "support/profile_builder.h"

#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

using Access = VpnProviderTestAccess;

namespace {

const QString kA = ProfileBuilder::kNodes[0];
const QString kB = ProfileBuilder::kNodes[1];
// Missing from the profile's allowed exits, so a check that gets this address completes and is
// still rejected.
const QString kWrongExit = QStringLiteral("198.51.100.7");

// One transport per node leaves one path per node, so any failover from A has to go to B.
VpnProfile twoNodes() {
    return ProfileBuilder()
        .nodes({kA, kB})
        .transports({QStringLiteral("vless_ws")})
        .allowedExitIps({kA, kB})
        .build();
}

// A result without an address. The error text decides how the engine classes the failure: the
// proxy timeout counts as a soft one, auth_failure ends the connection.
PublicIpCheckResult failedWith(const QString& error) {
    return {std::nullopt, std::nullopt, error};
}

// Common script for all tests here. The default exit is A's own address and B has its own entry,
// so a failover to B passes its check even while A's answers are set to fail.
void scriptEngine(EngineHarness& h) {
    h.profiles->refreshes.push_back({100ms, FakeProfileSource::fresh(twoNodes()), nullptr});
    h.runtime->defaultExit = PublicIpCheckResult::address(kA);
    h.runtime->exitByNode.insert(kB, PublicIpCheckResult::address(kB));
    h.runtime->defaultProbe = {true, 50ms, false};
}

// Connected on node A, two seconds into the first live-check period.
VpnProvider& connectedOnA(EngineHarness& h) {
    scriptEngine(h);
    VpnProvider& e = h.engine();
    capture(e.connect());
    // QVERIFY returns without a value and cannot be used in a function that returns a reference,
    // so a failed setup aborts through qFatal.
    if (!h.time.advanceUntil([&] { return e.status().state() == VpnState::connected; }, 20s, 10ms))
        qFatal("no connection: %s", qPrintable(h.allLines()));
    // The offset keeps later steps clear of the poll times. The next check is due 3s from here, so
    // each 5s step contains exactly one check and leaves 2s for its consequences.
    h.time.advance(2s);
    return e;
}

// Connecting on node A with the core up and no watchdog tick running: the first tick's check timed out.
VpnProvider& connectingOnA(EngineHarness& h) {
    scriptEngine(h);
    // The runtime stays silent about the tunnel, so the engine remains in connecting until a test
    // sends a word or a later check passes.
    h.runtime->defaultStart.connectedWord = FakeRuntimeBackend::ConnectedWord::never;
    // These answers are used before the default exit. Once the queue is empty, the next check gets
    // A's good address again.
    for (int i = 0; i < 3; ++i)
        h.runtime->exitAnswers.push_back(failedWith(QStringLiteral("native_proxy_timeout")));
    VpnProvider& e = h.engine();
    capture(e.connect());
    if (!h.time.advanceUntil([&] { return h.runtime->exitAnswers.empty(); }, 20s, 10ms))
        qFatal("no start: %s", qPrintable(h.allLines()));
    h.time.advance(500ms);
    return e;
}

// What one live check on node A meets.
void scriptCheck(EngineHarness& h, const QString& kind) {
    // An entry in this map stays until it is replaced or removed, so "timeout" and "wrong" keep
    // failing on later checks as well.
    auto& byNode = h.runtime->exitByNode;
    // Removing the entry makes A fall back to the default exit, which is its own address, and the
    // check passes.
    if (kind == QLatin1String("ok"))
        byNode.remove(kA);
    else if (kind == QLatin1String("timeout"))
        byNode.insert(kA, failedWith(QStringLiteral("native_proxy_timeout")));
    else if (kind == QLatin1String("wrong"))
        byNode.insert(kA, PublicIpCheckResult::address(kWrongExit));
    else if (kind == QLatin1String("ipify"))
        byNode.insert(kA, PublicIpCheckResult::failed());
    else if (kind == QLatin1String("auth"))
        byNode.insert(kA, failedWith(QStringLiteral("auth_failure")));
    else if (kind == QLatin1String("down")) {
        // Clears an earlier bad exit, leaving the stopped core as the sole fault of this check.
        byNode.remove(kA);
        // A queued answer serves one query, so a core that is down twice has to be scripted twice.
        h.runtime->isRunningAnswers.push_back(false);
    } else
        qFatal("unknown check kind");
}

// "c<counter> <decision> <state>" from the step's failure line, "- <state>" without one.
QString observed(const EngineHarness& h, const VpnProvider& e) {
    const QString state = vpnStateName(e.status().state());
    // Callers clear the lines before each step; otherwise a failure from an earlier step would be
    // read as the result of this one.
    const QStringList failures = h.consoleWith(QStringLiteral("TAVRIN_HEALTH"))
                                     .filter(QStringLiteral("health-check failure counter="));
    if (failures.isEmpty())
        return QStringLiteral("- ") + state;
    // Words are counted from 0. In "health-check failure counter=2 ..." word 2 is "counter=2", and
    // the part after the equals sign gives "2". The decision is cut from word 4 in the same way,
    // so a change to the log format breaks this parser.
    const QString line = failures.last();
    const QString counter = line.section(u' ', 2, 2).section(u'=', 1);
    const QString decision = line.section(u' ', 4, 4).section(u'=', 1);
    return QStringLiteral("c%1 %2 %3").arg(counter, decision, state);
}

// Gives "-" for an empty endpoint, so a comparison fails with readable text instead of reading an
// empty optional.
QString endpointId(const std::optional<VpnEndpoint>& endpoint) {
    return endpoint ? endpoint->id() : QStringLiteral("-");
}

// The failure handler is a plain function with no test object to write to, so it collects into
// this global. Tests that use it must clear it first.
QStringList g_detachedFailures;
void recordDetachedFailure(const QString& label, const QString& failure) {
    g_detachedFailures << label + QStringLiteral(": ") + failure;
}

} // namespace

class VpnProviderLiveTest : public QObject {
    Q_OBJECT

private slots:
    // The readiness check writes to the debug console itself.
    void initTestCase() { _console = std::make_unique<ConsoleLines>(); }
    // Qt Test runs this after every test function and data row, also after a failed one, so an
    // installed handler cannot leak into the next test.
    void cleanup() { setDetachedFailureHandler(nullptr); }

    // One check per poll period; each step is what the check meets and what the engine then shows.
    void liveFailureDecisions_data() {
        // The two lists pair up by index: the step that runs checks[i] must show expected[i], so
        // they need equal lengths.
        QTest::addColumn<QStringList>("checks");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("messageKey");

        // Soft failures escalate slowly: the state leaves connected at the third timeout, and the
        // sixth requests the failover. That step already ends connected, because B is up before
        // its 5s are over.
        QTest::newRow("timeouts pile up to a failover")
            << QStringList(6, QStringLiteral("timeout"))
            << QStringList{"c1 transientFailure connected", "c2 retryCurrent connected",
                           "c3 retryCurrent recovering",    "c4 retryCurrent recovering",
                           "c5 retryCurrent recovering",    "c6 requestFailover connected"}
            << "AB"
            << "";
        // A wrong exit is a hard failure: the first one already leaves connected and the second
        // fails over, against six steps for timeouts.
        QTest::newRow("two wrong exits in a row")
            << QStringList{"wrong", "wrong"}
            << QStringList{"c1 markUnhealthy recovering", "c2 requestFailover connected"} << "AB"
            << "";
        QTest::newRow("the core stopped twice")
            << QStringList{"down", "down"}
            << QStringList{"c1 markUnhealthy recovering", "c2 requestFailover connected"} << "AB"
            << "";
        QTest::newRow("the runtime's check failed twice")
            << QStringList{"ipify", "ipify"}
            << QStringList{"c1 markUnhealthy recovering", "c2 requestFailover connected"} << "AB"
            << "";
        // The last step shows counter 2 but only markUnhealthy, where two wrong exits in a row
        // would fail over. The decision thus follows the run of hard failures, which the timeout
        // broke, and not the printed counter.
        QTest::newRow("a timeout between hard failures resets their count")
            << QStringList{"wrong", "timeout", "wrong"}
            << QStringList{"c1 markUnhealthy recovering", "c1 transientFailure recovering",
                           "c2 markUnhealthy recovering"}
            << "A"
            << "status_checking_connection";
        // A passed check writes no failure line, hence the "-" in place of counter and decision.
        QTest::newRow("a passed check recovers")
            << QStringList{"wrong", "ok"} << QStringList{"c1 markUnhealthy recovering", "- connected"} << "A"
            << "";
        // No retry and no other node: the first such failure ends in error, with A as the sole
        // start.
        QTest::newRow("an authentication failure fails closed")
            << QStringList{"auth"} << QStringList{"- error"} << "A"
            << "error_connection_not_established";
    }
    void liveFailureDecisions() {
        QFETCH(QStringList, checks);
        QFETCH(QStringList, expected);
        QFETCH(QString, starts);
        QFETCH(QString, messageKey);
        EngineHarness h;
        VpnProvider& e = connectedOnA(h);
        QStringList seen;
        QString all;
        for (const QString& kind : checks) {
            scriptCheck(h, kind);
            h.clearLines();
            // One poll period, and so one check, for each scripted step.
            h.time.advance(5s);
            seen << observed(h, e);
            // Each step clears the harness lines, so they are gathered here for the checks on the
            // whole run below.
            all += h.allLines() + u'\n';
        }
        // The sequences are compared as a whole, so a mismatch prints every step and not just the
        // first wrong one.
        QVERIFY2(seen == expected, qPrintable(seen.join(u'\n') + u'\n' + all));
        QCOMPARE(h.startedNodes(), starts);
        QCOMPARE(e.messageKey().value_or(QString()), messageKey);
        if (starts == QLatin1String("AB")) {
            QCOMPARE(endpointId(e.activeEndpoint()), QStringLiteral("n2-vless_ws"));
            QVERIFY2(all.contains(QStringLiteral("failover started from=n1-vless_ws/")), qPrintable(all));
            QVERIFY(all.contains(QStringLiteral("failover success active endpoint=n2-vless_ws/")));
            // A live failover never forces a profile refresh; the failed node's cause is recorded.
            QCOMPARE(h.profiles->refreshCalls.size(), 1);
            QCOMPARE(Access::healthEngine(e).successfulFailovers(), 1);
        }
        if (messageKey == QLatin1String("error_connection_not_established")) {
            QVERIFY(all.contains(QStringLiteral("health.hard_failure event=authFailure")));
            // Failing closed also ends the polling; a later passing check must not bring the
            // tunnel back by itself.
            QVERIFY(!Access::healthPolling(e));
        }
    }

    // A recovering tunnel whose counter is 0 still gets checked, so a passing check brings it back.
    void recoveringWithCounterZeroKeepsChecking() {
        {
            // The network went away and came back: the check the restore starts at once decides.
            EngineHarness h;
            VpnProvider& e = connectedOnA(h);
            h.runtime->sendWord(QStringLiteral("network_unavailable"));
            VirtualTime::settle();
            QCOMPARE(e.status().state(), VpnState::recovering);
            QCOMPARE(Access::liveFailureCount(e), 0);
            h.runtime->sendWord(QStringLiteral("network_restored"));
            // The next regular check is still about 3s away, so a recovery within 1s can come only
            // from the check that the restore started.
            h.time.advance(1s);
            QCOMPARE(e.status().state(), VpnState::connected);
        }
        {
            // A second hard failure inside the cooldown after a failover is answered with retry at 0.
            EngineHarness h;
            VpnProvider& e = connectedOnA(h);
            scriptCheck(h, QStringLiteral("wrong"));
            // Two poll periods give two wrong exits on A, which is enough to fail over to B.
            h.time.advance(10s);
            QCOMPARE(endpointId(e.activeEndpoint()), QStringLiteral("n2-vless_ws"));
            QCOMPARE(e.status().state(), VpnState::connected);
            h.runtime->exitByNode.insert(kB, PublicIpCheckResult::address(kWrongExit));
            h.clearLines();
            // Running the checks by hand places two hard failures on B within two seconds, soon
            // after the failover and without waiting for the poll.
            capture(Access::runLiveHealthCheck(e));
            h.time.advance(1s);
            capture(Access::runLiveHealthCheck(e));
            h.time.advance(1s);
            // Outside the cooldown the second hard failure would request a failover. Here it is
            // answered with a retry, and the counter is back at 0.
            QCOMPARE(observed(h, e), QStringLiteral("c0 retryCurrent recovering"));
            QCOMPARE(Access::liveFailureCount(e), 0);
            h.runtime->exitByNode.insert(kB, PublicIpCheckResult::address(kB));
            // One poll period. If polling depended on a counter above 0, the tunnel would stay in
            // recovering although B answers correctly again.
            h.time.advance(5s);
            QCOMPARE(e.status().state(), VpnState::connected);
            QCOMPARE(h.startedNodes(), QStringLiteral("AB"));
        }
    }

    // While the network settles, timeouts decide nothing; hard failures still count; afterwards
    // timeouts count again.
    void settlingWindowSuppressesTimeouts() {
        EngineHarness h;
        VpnProvider& e = connectedOnA(h);
        // This word arms the settling window, which lasts 25s according to the log line in the
        // status word table.
        h.runtime->sendWord(QStringLiteral("nudge_net"));
        VirtualTime::settle();
        QVERIFY(Access::withinSettlingWindow(e));
        scriptCheck(h, QStringLiteral("timeout"));
        h.clearLines();
        h.time.advance(5s);
        QVERIFY2(h.consoleWith(QStringLiteral("TAVRIN_TELEMETRY"))
                     .contains(QStringLiteral("health.settling.suppressed event=proxyTimeout")),
                 qPrintable(h.allLines()));
        // The timeout was suppressed before it was counted, so there is no failure line and the
        // state has not moved.
        QCOMPARE(observed(h, e), QStringLiteral("- connected"));
        scriptCheck(h, QStringLiteral("wrong"));
        h.clearLines();
        h.time.advance(5s);
        // The counter starts at 1, which also shows that the suppressed timeout left nothing
        // behind.
        QCOMPARE(observed(h, e), QStringLiteral("c1 markUnhealthy recovering"));
        // A passed check confirms the tunnel again, which closes the window.
        scriptCheck(h, QStringLiteral("ok"));
        h.time.advance(5s);
        QCOMPARE(e.status().state(), VpnState::connected);
        // About 15s have passed since the window was armed, less than its 25s, so it was closed by
        // the passed check and did not run out.
        QVERIFY(!Access::withinSettlingWindow(e));
        scriptCheck(h, QStringLiteral("timeout"));
        h.clearLines();
        h.time.advance(5s);
        // The same timeout that was ignored above now counts, beginning again at 1.
        QCOMPARE(observed(h, e), QStringLiteral("c1 transientFailure connected"));
    }

    // Checks never overlap, a check that met another one decides nothing, and a check still running
    // when the polling stops decides nothing either.
    void busyAndStaleChecksDecideNothing() {
        EngineHarness h;
        VpnProvider& e = connectedOnA(h);
        scriptCheck(h, QStringLiteral("wrong"));

        h.clearLines();
        // Stands in for a check already in progress, which the live check then runs into. The
        // scripted wrong exit would count as a failure if that live check were allowed to decide.
        Access::holdReadinessCheck(e, true);
        capture(Access::runLiveHealthCheck(e));
        h.time.advance(100ms);
        Access::holdReadinessCheck(e, false);
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_TELEMETRY"))
                    .contains(QStringLiteral("health.probe.stale_ignored reason=decision_suppressed")));
        QCOMPARE(observed(h, e), QStringLiteral("- connected"));
        QCOMPARE(Access::liveFailureCount(e), 0);

        h.clearLines();
        // A separate store from the harness lines: the start line counted below is read from here,
        // so both have to be cleared.
        ConsoleLines::clear();
        // Keeps the first check running while the second is requested. The 2500ms below let it
        // finish and still end before the next regular check, so a single start line is expected.
        h.runtime->exitDelay = 2s;
        capture(Access::runLiveHealthCheck(e));
        capture(Access::runLiveHealthCheck(e));
        h.time.advance(2500ms);
        QCOMPARE(ConsoleLines::containing(QStringLiteral("health-check started")).size(), 1);
        QCOMPARE(observed(h, e), QStringLiteral("c1 markUnhealthy recovering"));

        h.clearLines();
        capture(Access::runLiveHealthCheck(e));
        // Half a second into a check that takes 2s, so the disconnect arrives while its result is
        // still outstanding.
        h.time.advance(500ms);
        capture(e.disconnect());
        // Long enough for the outstanding check to deliver its wrong exit, which must neither
        // record a failure nor move the state.
        h.time.advance(5s);
        QCOMPARE(e.status().state(), VpnState::disconnected);
        QCOMPARE(observed(h, e), QStringLiteral("- disconnected"));
        QCOMPARE(h.runtime->startCalls.size(), 1);
        QVERIFY(!Access::healthPolling(e));
    }

    // Every word in each state: what it leaves the engine in, and the line that shows why.
    void statusWords_data() {
        // The starts column includes the start made by the preparation, so "A" means that the word
        // started nothing more. The wait is 3000ms in each row where the word leads to a new
        // start.
        QTest::addColumn<QString>("prep");
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("afterMs");
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("line");

        // The word alone confirms the connect here, as the fake runtime was told not to send one
        // by itself.
        QTest::newRow("connecting: connected confirms")
            << "connecting"
            << "connected" << 1000 << "connected"
            << "A"
            << "connection confirmed active endpoint=n1-vless_ws/";
        QTest::newRow("connecting: error fails over")
            << "connecting"
            << "error" << 3000 << "connected"
            << "AB"
            << "exhausted=n1/Finland marked=unreachable cause=core_error";
        // A late word from an earlier tunnel must not end the attempt in progress.
        QTest::newRow("connecting: disconnected is stale")
            << "connecting"
            << "disconnected" << 100 << "connecting"
            << "A"
            << "native disconnected ignored reason=stale_event_while_connecting trying=n1-vless_ws/";
        // With no confirmed tunnel there is nothing to recover, so the state stays connecting; the
        // same word moves a connected engine to recovering.
        QTest::newRow("connecting: reconnecting")
            << "connecting"
            << "reconnecting" << 100 << "connecting"
            << "A"
            << "native reconnecting ignored reason=datapath_not_confirmed";
        QTest::newRow("connecting: network_unavailable")
            << "connecting"
            << "network_unavailable" << 100 << "connecting"
            << "A"
            << "failover.suppressed.network_unavailable_no_confirmed_datapath";
        // While a switch waits for its stop, a connected word belongs to the old path and must not
        // confirm the new one.
        QTest::newRow("connecting: during a switch's stop")
            << "switch_stop"
            << "connected" << 100 << "connecting"
            << "A"
            << "native connected ignored reason=manual_switch_waiting_start";

        QTest::newRow("connected: connected") << "connected"
                                              << "connected" << 1000 << "connected"
                                              << "A"
                                              << "native status event=connected current=connected";
        QTest::newRow("connected: error fails over live") << "connected"
                                                          << "error" << 3000 << "connected"
                                                          << "AB"
                                                          << "failover started from=n1-vless_ws/";
        // A disconnect reported by the runtime is taken as final: no failover follows, and both
        // endpoints are cleared.
        QTest::newRow("connected: disconnected") << "connected"
                                                 << "disconnected" << 1000 << "disconnected"
                                                 << "A"
                                                 << "final state=disconnected active=- trying=-";
        QTest::newRow("connected: reconnecting") << "connected"
                                                 << "reconnecting" << 100 << "recovering"
                                                 << "A"
                                                 << "native status event=reconnecting current=connected";
        QTest::newRow("connected: network_unavailable") << "connected"
                                                        << "network_unavailable" << 100 << "recovering"
                                                        << "A"
                                                        << "failover.suppressed.network_unavailable";
        QTest::newRow("connected: network_restored") << "connected"
                                                     << "network_restored" << 100 << "connected"
                                                     << "A"
                                                     << "health.recovered";
        QTest::newRow("connected: reconnect_screen_on") << "connected"
                                                        << "reconnect_screen_on" << 1000 << "connected"
                                                        << "A"
                                                        << "screen-on: tunnel alive — no reconnect";
        QTest::newRow("connected: nudge_net") << "connected"
                                              << "nudge_net" << 100 << "connected"
                                              << "A"
                                              << "network.settling.armed window_s=25";
        QTest::newRow("connected: nudge_wake") << "connected"
                                               << "nudge_wake" << 100 << "connected"
                                               << "A"
                                               << "nudge core wake (разблокировка)";
        QTest::newRow("connected: nudge_pause") << "connected"
                                                << "nudge_pause" << 100 << "connected"
                                                << "A"
                                                << "nudge core pause (экран выключен)";
        // Unknown words are logged and otherwise ignored, so a new runtime word does not disturb a
        // live tunnel.
        QTest::newRow("connected: an unknown word") << "connected"
                                                    << "bogus" << 100 << "connected"
                                                    << "A"
                                                    << "native status event=bogus current=connected";
        // A connected word that arrives late must not undo the user's disconnect.
        QTest::newRow("connected after the user's disconnect")
            << "user_disconnected"
            << "connected" << 1000 << "disconnected"
            << "A"
            << "native connected ignored reason=user_disconnect";

        QTest::newRow("recovering: error fails over live") << "recovering"
                                                           << "error" << 3000 << "connected"
                                                           << "AB"
                                                           << "failover started from=n1-vless_ws/";
        QTest::newRow("recovering: disconnected") << "recovering"
                                                  << "disconnected" << 1000 << "disconnected"
                                                  << "A"
                                                  << "final state=disconnected";
        QTest::newRow("recovering: network_restored checks at once")
            << "recovering"
            << "network_restored" << 1000 << "connected"
            << "A"
            << "final state=connected";
        // The liveness check finds the tunnel alive and leaves the state as it was; returning to
        // connected is left to the live checks.
        QTest::newRow("recovering: reconnect_screen_on") << "recovering"
                                                         << "reconnect_screen_on" << 1000 << "recovering"
                                                         << "A"
                                                         << "screen-on: tunnel alive — no reconnect";

        QTest::newRow("disconnected: connected") << "disconnected"
                                                 << "connected" << 1000 << "disconnected"
                                                 << ""
                                                 << "native status event=connected current=disconnected";
        // Even without a connect in progress the error is shown, but no node is started.
        QTest::newRow("disconnected: error")
            << "disconnected"
            << "error" << 100 << "error"
            << ""
            << "connect ядро сообщило об ошибке: error_vpn_connection_failed";
        QTest::newRow("disconnected: reconnecting")
            << "disconnected"
            << "reconnecting" << 100 << "disconnected"
            << ""
            << "native reconnecting ignored reason=datapath_not_confirmed";
        QTest::newRow("disconnected: network_unavailable")
            << "disconnected"
            << "network_unavailable" << 100 << "disconnected"
            << ""
            << "failover.suppressed.network_unavailable_no_confirmed_datapath";
        // After a plain disconnect the screen-on word must not connect, whereas from error, in the
        // row below, it does.
        QTest::newRow("disconnected: reconnect_screen_on")
            << "disconnected"
            << "reconnect_screen_on" << 1000 << "disconnected"
            << ""
            << "native status event=reconnect_screen_on current=disconnected";

        QTest::newRow("error: reconnect_screen_on connects") << "error"
                                                             << "reconnect_screen_on" << 3000 << "connected"
                                                             << "A"
                                                             << "connect requested hasProfile=true";
        QTest::newRow("error: error") << "error"
                                      << "error" << 100 << "error"
                                      << ""
                                      << "connect ядро сообщило об ошибке: error_vpn_connection_failed";
        QTest::newRow("error: disconnected") << "error"
                                             << "disconnected" << 100 << "disconnected"
                                             << ""
                                             << "final state=disconnected";
    }
    void statusWords() {
        QFETCH(QString, prep);
        QFETCH(QString, word);
        QFETCH(int, afterMs);
        QFETCH(QString, state);
        QFETCH(QString, starts);
        QFETCH(QString, line);
        EngineHarness h;
        // A pointer, because each branch gets its engine from a different helper.
        VpnProvider* e = nullptr;
        if (prep == QLatin1String("connecting") || prep == QLatin1String("switch_stop")) {
            e = &connectingOnA(h);
            if (prep == QLatin1String("switch_stop"))
                Access::setSwitch(*e, true, true);
        } else if (prep == QLatin1String("connected") || prep == QLatin1String("recovering") ||
                   prep == QLatin1String("user_disconnected")) {
            e = &connectedOnA(h);
            // Set directly, so no check has to fail first and the exit answers stay good.
            if (prep == QLatin1String("recovering"))
                Access::setState(*e, VpnState::recovering);
            if (prep == QLatin1String("user_disconnected")) {
                capture(e->disconnect());
                h.time.advance(1s);
            }
        } else {
            scriptEngine(h);
            e = &h.engine();
            // The profile is put in place without a connect, which is why these rows expect an
            // empty starts column unless the word itself connects.
            Access::applyProfile(*e, twoNodes());
            if (prep == QLatin1String("error")) {
                // The error state is entered by way of connecting, as a failed connect would do.
                Access::setState(*e, VpnState::connecting);
                Access::setState(*e, VpnState::error);
            }
            VirtualTime::settle();
        }
        // Drops the preparation's log, so the expected line must come from the word. The record of
        // starts is kept.
        h.clearLines();
        h.runtime->sendWord(word);
        h.time.advance(Millis(afterMs));
        const QString all = h.allLines();
        QCOMPARE(vpnStateName(e->status().state()), state);
        QCOMPARE(h.startedNodes(), starts);
        QVERIFY2(all.contains(line), qPrintable(line + u'\n' + all));
        if (word == QLatin1String("error") && state == QLatin1String("error"))
            QCOMPARE(e->messageKey().value_or(QString()), QStringLiteral("error_vpn_connection_failed"));
        // However the engine got to disconnected, no endpoint may stay active and no poll may go
        // on.
        if (state == QLatin1String("disconnected"))
            QVERIFY(!e->activeEndpoint() && !Access::healthPolling(*e));
    }

    // A core line goes to the core capture and nowhere else.
    void coreLinesAreCapturedOnly() {
        EngineHarness h;
        scriptEngine(h);
        // Creating the engine is enough to receive runtime words; no connection is needed.
        h.engine();
        h.runtime->sendWord(QStringLiteral("corelog:INFO outbound/vless[proxy]: dial tcp 1.2.3.4:443"));
        VirtualTime::settle();
        // The "corelog:" prefix is removed and the rest is passed on unchanged.
        QCOMPARE(h.coreLines,
                 QStringList{QStringLiteral("INFO outbound/vless[proxy]: dial tcp 1.2.3.4:443")});
        // An ordinary word leaves a "native status" line, even an unknown one; a core line must be
        // sorted out before that.
        QVERIFY(
            h.consoleWith(QStringLiteral("TAVRIN_STATE")).filter(QStringLiteral("native status")).isEmpty());
    }

    // The screen-on check: a live tunnel is left alone, a tunnel that fails twice is rebuilt.
    void screenOnLiveness_data() {
        // failedChecks is the number of wrong exits met before good answers resume: 0 passes at
        // once, 1 passes on the recheck, 2 leads to the rebuild.
        QTest::addColumn<int>("failedChecks");
        QTest::addColumn<bool>("switching");
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("alive") << 0 << false << "A"
                               << QStringList{"screen-on liveness check", "reconnect.screen_on.alive_skip"};
        QTest::newRow("alive on the second check")
            << 1 << false << "A"
            << QStringList{"health проба на разблокировке не прошла (unexpected_public_ip) — перепроверяю",
                           "reconnect.screen_on.probe_retry",
                           "screen-on: tunnel alive on retry — no reconnect",
                           "health вторая проба прошла — тоннель жив, снос отменён"};
        // The rebuild starts A again ("AA") and does not fail over: a tunnel that died during
        // sleep says nothing against its node.
        QTest::newRow("dead: forced reconnect")
            << 2 << false << "AA"
            << QStringList{"screen-on: tunnel dead — reconnect",
                           "health обе пробы не прошли (unexpected_public_ip) — полное переподключение",
                           "screen-on forced reconnect (post-sleep zombie guard)", "reconnect.screen_on",
                           "disconnect requested state=recovering"};
        // A switch already owns the tunnel, so the liveness check stands back and starts nothing.
        QTest::newRow("skipped during a switch")
            << 0 << true << "A" << QStringList{"screen-on liveness skipped reason=operation_in_progress"};
    }
    void screenOnLiveness() {
        QFETCH(int, failedChecks);
        QFETCH(bool, switching);
        QFETCH(QString, starts);
        QFETCH(QStringList, lines);
        EngineHarness h;
        VpnProvider& e = connectedOnA(h);
        // Queued answers are used up first. After them A's good exit returns, so the rebuilt
        // tunnel passes its own check.
        for (int i = 0; i < failedChecks; ++i)
            h.runtime->exitAnswers.push_back(PublicIpCheckResult::address(kWrongExit));
        if (switching)
            Access::setSwitch(e, true, false);
        h.clearLines();
        h.runtime->sendWord(QStringLiteral("reconnect_screen_on"));
        h.time.advance(3500ms);
        // Ends the simulated switch before waiting for connected; in the other rows this changes
        // nothing.
        Access::setSwitch(e, false, false);
        QVERIFY(h.time.advanceUntil([&] { return e.status().state() == VpnState::connected; }, 10s, 10ms));
        const QString all = h.allLines();
        for (const QString& line : lines)
            QVERIFY2(all.contains(line), qPrintable(line + u'\n' + all));
        QCOMPARE(h.startedNodes(), starts);
        // No decision was recorded: the screen-on check is no live check.
        QVERIFY(!all.contains(QStringLiteral("health-check failure counter=")));
        // Polling has to run at the end of each row, also after the forced reconnect stopped and
        // restarted the tunnel.
        QVERIFY(Access::healthPolling(e));
    }

    // A handler that fails reports through the detached-failure handler; the loop runs on.
    void failingHandlerIsReported() {
        setDetachedFailureHandler(&recordDetachedFailure);
        g_detachedFailures.clear();
        EngineHarness h;
        VpnProvider& e = connectingOnA(h);
        // The handler for the connected word asks whether the core is running, so this makes it
        // throw partway through.
        h.runtime->isRunningThrows = true;
        h.runtime->sendWord(QStringLiteral("connected"));
        h.time.advance(100ms);
        QCOMPARE(g_detachedFailures.size(), 1);
        // The text before the colon is the label given to the detached work; it names the word
        // whose handler failed.
        QVERIFY2(g_detachedFailures.first().startsWith(QStringLiteral("native_status connected: ")),
                 qPrintable(g_detachedFailures.first()));
        h.runtime->isRunningThrows = false;
        // No second word is sent, so reaching connected shows that the engine's own checks
        // outlived the failed handler.
        QVERIFY(h.time.advanceUntil([&] { return e.status().state() == VpnState::connected; }, 10s, 10ms));
    }

private:
    // Created once before the first test and kept for the whole run, since the busy-check test
    // reads the debug console through it.
    std::unique_ptr<ConsoleLines> _console;
};

QTEST_GUILESS_MAIN(VpnProviderLiveTest)
#include "test_vpn_provider_live.moc"
