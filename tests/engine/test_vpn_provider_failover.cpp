// The failover ladder over the fake runtime in virtual time: the anchor node's other paths, the next
// node once a node is exhausted (and its breaker), the half-open probe path, the stored profiles, the
// one forced refresh, and the error when nothing is left; a disconnect during the retry stop.

#include "support/capture.h"
#include "support/engine_harness.h"
#include "support/profile_builder.h"

#include <QTest>
#include <QUrl>

#include <stdexcept>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// The letters match those startedNodes() gives in this test, one for each start, so "AAB" reads as
// two starts on kA and then one on kB.
const QString kA = ProfileBuilder::kNodes[0];
const QString kB = ProfileBuilder::kNodes[1];
const QString kC = ProfileBuilder::kNodes[2];

// Two nodes with two transports each give four paths. Four failed starts therefore use up the
// whole profile ("AABB"), and two use up one node.
VpnProfile twoByTwo() {
    return ProfileBuilder()
        .nodes({kA, kB})
        .transports({QStringLiteral("vless_ws"), QStringLiteral("trojan_ws")})
        .allowedExitIps({kA, kB, kC})
        .build();
}

// One node with one transport, so a single failed start exhausts this profile. Its node is absent
// from twoByTwo(), which makes a start on it show up as "C". The exit list still needs kA, because
// the ladder's fake runtime reports kA as the exit for every path.
VpnProfile otherNode() {
    return ProfileBuilder()
        .node(kC, QStringLiteral("Germany"))
        .transports({QStringLiteral("vless_ws")})
        .allowedExitIps({kA, kB, kC})
        .profileId(QStringLiteral("other"))
        .build();
}

// A start that takes 500ms of virtual time, ends in startFailed and sends no connected word. The
// values are positional, so they depend on the field order of Start.
FakeRuntimeBackend::Start failedStart() {
    return {false, 500ms, false, FakeRuntimeBackend::ConnectedWord::never, VpnStartFailure::startFailed};
}

} // namespace

class VpnProviderFailoverTest : public QObject {
    Q_OBJECT

private slots:
    // Each row scripts how many starts fail and which profiles are at hand afterwards. The length
    // of the starts column follows from that: failing + 1 letters when the row ends connected,
    // exactly failing letters when it ends in error.
    void ladder_data() {
        QTest::addColumn<int>("failing");           // failed starts before the runtime succeeds
        QTest::addColumn<bool>("pending");          // the first profile came fresh and waits for a check
        QTest::addColumn<QString>("currentValid");  // "", "other" or "same"
        QTest::addColumn<QString>("previousValid"); // "", "other" or "same"
        QTest::addColumn<QString>("forcedRefresh"); // "same", "other" or "error"
        QTest::addColumn<QString>("starts");
        QTest::addColumn<QString>("messageKey"); // empty: ends connected
        QTest::addColumn<QStringList>("lines");  // failover and state lines expected
        QTest::addColumn<QStringList>("absent"); // lines that must not appear

        // The first start fails and the second one, on A's other path, succeeds. A still had a
        // path left, so it must not be reported as exhausted.
        QTest::newRow("second path on the anchor node")
            << 1 << true << ""
            << ""
            << "same"
            << "AA"
            << "" << QStringList{} << QStringList{"exhausted=", "profile_fallback"};
        // Both paths of A fail, so A is marked unreachable and the third start goes to B.
        QTest::newRow("next node once the anchor is exhausted")
            << 2 << true << ""
            << ""
            << "same"
            << "AAB"
            << "" << QStringList{"exhausted=n1/Finland marked=unreachable cause=start_failed"}
            << QStringList{};
        // The fifth start needs another profile. Because the first one was still waiting for its
        // check, the engine rolls back to the current-valid profile.
        QTest::newRow("current-valid profile while a fresh one is pending")
            << 4 << true << "other"
            << ""
            << "same"
            << "AABBC"
            << "" << QStringList{"profile_rollback reason=health_check_failed", "profile_fallback_current"}
            << QStringList{"profile_fallback_previous"};
        // Both stored profiles are usable here, yet the previous-valid one is taken: without a
        // pending profile there is nothing to roll back.
        QTest::newRow("no pending profile: previous-valid")
            << 4 << false << "other"
            << "other"
            << "same"
            << "AABBC"
            << "" << QStringList{"profile_fallback_previous"} << QStringList{"profile_rollback"};
        // With nothing stored, the forced refresh is the last resort, and the profile it brings
        // supplies the fifth start.
        QTest::newRow("forced refresh brings another profile")
            << 4 << false << ""
            << ""
            << "other"
            << "AABBC"
            << "" << QStringList{"failover starts reason=profile_refreshed_retry"}
            << QStringList{"no_more_endpoints"};
        // A refresh that returns the profile just exhausted offers no new path, so the ladder ends
        // after four starts instead of looping.
        QTest::newRow("forced refresh brings the same profile")
            << 4 << false << ""
            << ""
            << "same"
            << "AABB"
            << "error_vpn_start_failed"
            << QStringList{"failover failed reason=no_more_endpoints error=error_vpn_start_failed"}
            << QStringList{"profile_refreshed_retry"};
        // The exception from the refresh must not escape: the run ends with the same error as when
        // no endpoint is left.
        QTest::newRow("forced refresh fails")
            << 4 << false << ""
            << ""
            << "error"
            << "AABB"
            << "error_vpn_start_failed"
            << QStringList{"failover failed reason=no_more_endpoints error=error_vpn_start_failed"}
            << QStringList{};
        // Every source yields the profile already in use, so none may cause a fifth start. A
        // missed comparison would show as extra letters after "AABB".
        QTest::newRow("stored profiles equal to the one in use are skipped")
            << 4 << true << "same"
            << "same"
            << "same"
            << "AABB"
            << "error_vpn_start_failed"
            << QStringList{"failover failed reason=no_more_endpoints error=error_vpn_start_failed"}
            << QStringList{"profile_rollback", "profile_fallback_previous"};
        // The fifth failure falls on the previous-valid profile. The scripted refresh would bring
        // that same profile again, so no retry may follow.
        QTest::newRow("the fallback profile fails too")
            << 5 << false << ""
            << "other"
            << "other"
            << "AABBC"
            << "error_vpn_start_failed" << QStringList{"profile_fallback_previous", "no_more_endpoints"}
            << QStringList{"profile_refreshed_retry"};
    }
    void ladder() {
        QFETCH(int, failing);
        QFETCH(bool, pending);
        QFETCH(QString, currentValid);
        QFETCH(QString, previousValid);
        QFETCH(QString, forcedRefresh);
        QFETCH(QString, starts);
        QFETCH(QString, messageKey);
        QFETCH(QStringList, lines);
        QFETCH(QStringList, absent);
        EngineHarness h;
        const VpnProfile first = twoByTwo();
        // Turns a column's word into a stored profile; an empty word means that nothing is stored.
        auto stored = [&](const QString& which) -> std::optional<VpnProfile> {
            if (which == QLatin1String("other"))
                return otherNode();
            if (which == QLatin1String("same"))
                return first;
            return std::nullopt;
        };
        // The refresh queue is ordered: this entry answers the connect's own refresh, and the next
        // one is kept for the forced refresh. A fresh profile is what makes the row pending, a
        // cached one is not.
        h.profiles->refreshes.push_back(
            {100ms, pending ? FakeProfileSource::fresh(first) : FakeProfileSource::cached(first), nullptr});
        if (forcedRefresh == QLatin1String("error"))
            h.profiles->refreshes.push_back(
                {100ms, std::nullopt, std::make_exception_ptr(std::runtime_error("offline"))});
        else
            h.profiles->refreshes.push_back(
                {100ms,
                 FakeProfileSource::cached(forcedRefresh == QLatin1String("other") ? otherNode() : first),
                 nullptr});
        h.profiles->currentValid = stored(currentValid);
        h.profiles->previousValid = stored(previousValid);
        h.runtime->defaultStart.delay = 500ms;
        // The failures are used up first; later starts fall back to defaultStart and succeed.
        for (int i = 0; i < failing; ++i)
            h.runtime->starts.push_back(failedStart());
        h.runtime->defaultExit = PublicIpCheckResult::address(kA);
        h.runtime->defaultProbe = {true, 50ms, false};

        VpnProvider& e = h.engine();
        capture(e.connect());
        // Stops at whichever end state comes first. A ladder that hangs or loops runs into the 30s
        // limit and fails with its log printed.
        const bool ended = h.time.advanceUntil(
            [&] {
                const VpnState s = e.status().state();
                return s == VpnState::connected || s == VpnState::error;
            },
            30s, 10ms);
        const QString all = h.allLines();
        QVERIFY2(ended, qPrintable(all));
        QCOMPARE(h.startedNodes(), starts);
        QCOMPARE(e.messageKey().value_or(QString()), messageKey);
        QCOMPARE(e.status().state(), messageKey.isEmpty() ? VpnState::connected : VpnState::error);
        for (const QString& line : lines)
            QVERIFY2(all.contains(line), qPrintable(line + u'\n' + all));
        for (const QString& line : absent)
            QVERIFY2(!all.contains(line), qPrintable(line));
        // The connect's own refresh and at most one forced refresh.
        QVERIFY(h.profiles->refreshCalls.size() <= 2);
    }

    // A half-open node gets one attempt on a transport of its choosing; its other paths count as tried,
    // and a failed probe opens the breaker again.
    void halfOpenNodeGetsOneProbePath() {
        EngineHarness h;
        // The hy2 transport is listed second, so a probe on it shows that the half-open node's
        // path was chosen and not just taken in list order.
        const VpnProfile profile = ProfileBuilder()
                                       .node(kA, QStringLiteral("Finland"))
                                       .node(kB, QStringLiteral("Netherlands"))
                                       .node(kC, QStringLiteral("Germany"))
                                       .transports({QStringLiteral("vless_ws"), QStringLiteral("hy2")})
                                       .allowedExitIps({kA, kB, kC})
                                       .build();
        h.profiles->refreshes.push_back({100ms, FakeProfileSource::fresh(profile), nullptr});
        h.runtime->defaultStart.delay = 500ms;
        // One failure is enough: it hits the probe on A, and the next start, on B, succeeds by
        // default.
        h.runtime->starts.push_back(failedStart());
        h.runtime->defaultExit = PublicIpCheckResult::address(kA);
        h.runtime->defaultProbe = {true, 50ms, false};
        VpnProvider& e = h.engine();
        // Makes A the node the connect begins with, although its breaker has been open.
        VpnProviderTestAccess::setLastWorkingNode(e, kA);
        capture(e.refreshVpnConfig(false));
        h.time.advance(200ms);
        const QStringList nodes = {kA, kB, kC};
        // A single timeout must open the breaker here, or the wait below would have nothing to
        // turn half-open.
        QCOMPARE(e.nodeBook().recordConnectFailed(kA, QStringLiteral("timeout"), nodes, false),
                 NodeBreakerOutcome::opened);
        // One second past the first pause, the breaker has moved from open to half-open.
        h.time.advance(NodeReachabilityBook::breakerPause(1) + 1s);
        QVERIFY(e.nodeBook().breakerHalfOpenBy(kA).has_value());
        h.clearLines();

        capture(e.connect());
        QVERIFY(h.time.advanceUntil([&] { return e.status().state() == VpnState::connected; }, 20s, 10ms));
        QVERIFY(!h.runtime->startCalls.isEmpty());
        QVERIFY(h.runtime->startCalls[0].link.startsWith(QStringLiteral("hysteria2://")));
        QCOMPARE(QUrl(h.runtime->startCalls[0].link).host(), kA);
        // With both of A's paths tried this would be "AAB"; the single probe uses up the node.
        QCOMPARE(h.startedNodes(), QStringLiteral("AB"));
        const QStringList nodeLines = h.eventsWith(QStringLiteral("node"));
        QVERIFY2(nodeLines.contains(QStringLiteral("breaker=half_open node=n1/Finland probe=hy2")),
                 qPrintable(nodeLines.join(u'\n')));
        QVERIFY2(
            nodeLines.contains(QStringLiteral("exhausted=n1/Finland marked=unreachable cause=start_failed")),
            qPrintable(nodeLines.join(u'\n')));
        QVERIFY(e.nodeBook().isBreakerOpen(kA));
    }

    // A disconnect while the failed path's tunnel stops ends the chain: nothing further starts.
    void disconnectDuringTheRetryStop() {
        EngineHarness h;
        h.profiles->refreshes.push_back({100ms, FakeProfileSource::fresh(twoByTwo()), nullptr});
        h.runtime->defaultStart.delay = 500ms;
        h.runtime->starts.push_back(failedStart());
        // Keeps the failed path's stop running for a second, so that the disconnect below lands
        // inside it.
        h.runtime->stopDelay = 1s;
        h.runtime->defaultExit = PublicIpCheckResult::address(kA);
        h.runtime->defaultProbe = {true, 50ms, false};
        VpnProvider& e = h.engine();
        capture(e.connect());
        // This line marks the point where the chain has decided to go on but has not yet started
        // the next path.
        QVERIFY(h.time.advanceUntil(
            [&] { return h.console.join(u'\n').contains(QStringLiteral("reason=try_next_endpoint error=")); },
            5s, 10ms));
        capture(e.disconnect());
        // Ten seconds outlast the 1s stop and a 500ms start, so a chain that went on would show a
        // second start.
        h.time.advance(10s);
        QCOMPARE(h.runtime->startCalls.size(), 1);
        QVERIFY(e.status().state() != VpnState::connected);
        // The chain was cancelled, not exhausted, so it must not report that the endpoints ran
        // out.
        QVERIFY(!h.console.join(u'\n').contains(QStringLiteral("no_more_endpoints")));
    }
};

QTEST_GUILESS_MAIN(VpnProviderFailoverTest)
#include "test_vpn_provider_failover.moc"
