// The engine's published status over fakes in virtual time: the status values the state setter
// builds, the error auto-retry with its delays and jitter, the statistics poll, disposal, and an engine
// destroyed with work in flight.

#include "support/engine_harness.h"
#include "support/profile_builder.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

using Access = VpnProviderTestAccess;

namespace {

VpnProfile twoNodes() {
    return ProfileBuilder()
        .node(QStringLiteral("203.0.113.1"), QStringLiteral("Finland"))
        .node(QStringLiteral("203.0.113.2"), QStringLiteral("Netherlands"))
        .transports({QStringLiteral("vless_ws"), QStringLiteral("trojan_ws")})
        .build();
}

// An engine with a loaded profile.
VpnProvider& engineWithProfile(EngineHarness& h, const VpnProfile& profile = twoNodes()) {
    // The reference belongs to the harness: it stays usable only until h.destroyEngine() or the
    // end of h, so h has to outlive every use of it.
    VpnProvider& e = h.engine();
    Access::applyProfile(e, profile);
    // Anything the new profile put in the queue runs here, before the test clears its records or
    // changes the state.
    VirtualTime::settle();
    return e;
}

} // namespace

// The tests push the engine through its states directly with Access instead of making a real
// connection, then read what came out: status(), the status history, and the console and log
// lines. Each test that needs an engine builds its own EngineHarness, so retry counters, timers
// and recorded lines never carry over from one test to the next. Time moves only when a test
// advances it, which is why exact millisecond checks are possible.
class VpnProviderStatusTest : public QObject {
    Q_OBJECT

private slots:
    // The rows follow base * (0.8 + 0.4 * r), with r from 0 up to but not including 1 and bases of
    // 5, 10, 20, 30 and 60 s. Attempts count from 0, and those past the fifth stay at 60 s: the
    // tenth with r = 0 gives 60000 * 0.8 = 48000 ms.
    void retryDelays_data() {
        QTest::addColumn<int>("attempt");
        QTest::addColumn<double>("r");
        QTest::addColumn<qint64>("ms");
        QTest::newRow("first, lowest jitter") << 0 << 0.0 << qint64(4000);
        QTest::newRow("first, middle") << 0 << 0.5 << qint64(5000);
        QTest::newRow("first, highest jitter") << 0 << 0.99999 << qint64(6000);
        QTest::newRow("second") << 1 << 0.5 << qint64(10000);
        QTest::newRow("third") << 2 << 0.5 << qint64(20000);
        QTest::newRow("fourth") << 3 << 0.5 << qint64(30000);
        QTest::newRow("fifth") << 4 << 0.5 << qint64(60000);
        QTest::newRow("tenth, lowest") << 9 << 0.0 << qint64(48000);
        QTest::newRow("tenth, highest") << 9 << 0.99999 << qint64(72000);
        // Here 5000 * (0.8 + 0.4 * 0.123456) = 4246.912, so cutting off the fraction would give
        // 4246 and fail the row.
        QTest::newRow("rounded to the millisecond") << 0 << 0.123456 << qint64(4247);
    }
    // The delay depends on the attempt and the random draw alone, so it is checked without an
    // engine or a clock.
    void retryDelays() {
        QFETCH(int, attempt);
        QFETCH(double, r);
        QFETCH(qint64, ms);
        QCOMPARE(VpnProvider::errorRetryDelayFor(attempt, r).count(), ms);
    }

    // Consecutive automatic retries back off along the table and fire at the scheduled instant.
    void consecutiveRetriesBackOff() {
        // No random draws are scripted here, and the expected delays are the bare bases, so the
        // test relies on the harness's default draw landing in the middle of the jitter (r = 0.5).
        EngineHarness h;
        VpnProvider& e = engineWithProfile(h);
        // 60 is repeated to show that the last delay holds once the table runs out.
        const QList<int> bases = {5, 10, 20, 30, 60, 60, 60};
        for (int i = 0; i < bases.size(); ++i) {
            // The attempt number and the "firing" check must refer to this round only, so lines of
            // earlier rounds are dropped.
            h.clearLines();
            // The state has to leave error before it can enter it again, because an error on top
            // of an error keeps the old retry. Passing through connecting does not reset the
            // attempt count: round i expects attempt i + 1.
            Access::setState(e, VpnState::connecting);
            Access::setState(e, VpnState::error);
            const QString scheduled =
                QStringLiteral("error auto-retry scheduled in=%1.0s attempt=%2").arg(bases[i]).arg(i + 1);
            // contains() on a string list compares whole entries, so the message must match to the
            // last character, while filter() below accepts a part of a line.
            QVERIFY2(h.consoleWith(QStringLiteral("TAVRIN_STATE")).contains(scheduled),
                     qPrintable(h.console.join(u'\n')));
            QVERIFY(
                h.consoleWith(QStringLiteral("TAVRIN_TELEMETRY"))
                    .contains(QStringLiteral("reconnect.error_retry.scheduled delay_s=%1.0").arg(bases[i])));
            // Stops 1 ms short of the delay, at 4999 ms in the first round, so a timer that fires
            // early is caught; the next 1 ms step must then set it off.
            h.time.advance(Millis(bases[i] * 1000 - 1));
            QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE")).filter(QStringLiteral("firing")).isEmpty());
            h.time.advance(1ms);
            QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                        .contains(QStringLiteral("error auto-retry firing attempt=%1").arg(i + 1)));
        }
    }

    // An error reported while already in error must neither restart the running timer nor count as
    // a new attempt.
    void secondErrorKeepsThePendingRetry() {
        EngineHarness h;
        VpnProvider& e = engineWithProfile(h);
        // A draw of 0.0 gives the shortest first delay, 5 s * 0.8 = 4 s.
        h.randoms = {0.0};
        Access::setState(e, VpnState::connected);
        Access::setState(e, VpnState::error);
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                    .contains(QStringLiteral("error auto-retry scheduled in=4.0s attempt=1")));
        // Half of the 4 s is used up before the second error. Had that error restarted the timer,
        // nothing would fire by the end of the test, which is 4 s after the first one.
        h.time.advance(2s);
        Access::setState(e, VpnState::error);
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                    .contains(QStringLiteral("error auto-retry kept attempt=1 reason=already_error")));
        QCOMPARE(Access::errorRetryAttempt(e), 1);
        h.time.advance(2s); // still the first timer: 4 s after the first error
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                    .contains(QStringLiteral("error auto-retry firing attempt=1")));
    }

    // Nothing retries without a profile, after the user's disconnect, or once another state came.
    void retryIsNotArmedOrFired_data() {
        QTest::addColumn<QString>("situation");
        QTest::newRow("no profile") << "no_profile";
        QTest::newRow("user disconnect before the error") << "disconnect_before";
        QTest::newRow("user disconnect while pending") << "disconnect_pending";
        QTest::newRow("state left error") << "left_error";
    }
    // The flag or the state changes before or after the error is entered, depending on the row;
    // the outcome is the same for all rows: no "firing" line.
    void retryIsNotArmedOrFired() {
        QFETCH(QString, situation);
        EngineHarness h;
        VpnProvider& e = situation == QLatin1String("no_profile") ? h.engine() : engineWithProfile(h);
        if (situation == QLatin1String("disconnect_before"))
            Access::setUserDisconnectRequested(e, true);
        Access::setState(e, VpnState::error);
        // The retry is already scheduled when the flag goes up, so looking at the flag only on
        // entering error would not be enough.
        if (situation == QLatin1String("disconnect_pending"))
            Access::setUserDisconnectRequested(e, true);
        if (situation == QLatin1String("left_error"))
            Access::setState(e, VpnState::disconnected);
        // A first retry is due after 6 s at the latest, so 120 s leaves no doubt that none is
        // coming.
        h.time.advance(120s);
        QVERIFY2(h.consoleWith(QStringLiteral("TAVRIN_STATE")).filter(QStringLiteral("firing")).isEmpty(),
                 qPrintable(h.console.join(u'\n')));
        // Without a profile the attempt is not even counted. The other rows make no claim about
        // the counter.
        if (situation == QLatin1String("no_profile"))
            QCOMPARE(Access::errorRetryAttempt(e), 0);
    }

    // The published status as a sequence: endpoint, error key, connected-since and the rates.
    void publishedStatusSequence() {
        // Six state changes must give six published statuses, which the checks then read by index.
        // The setters for the endpoints and the message key add no entry of their own.
        EngineHarness h;
        VpnProvider& e = engineWithProfile(h);
        const VpnEndpoint ep = e.endpoints().first();
        Access::setTrying(e, ep);
        Access::setMessageKey(e, QStringLiteral("error_vpn_start_failed"));
        // Whatever the preparation above published or logged is dropped, so index 0 is the change
        // to connecting and the first log line belongs to it.
        h.statusHistory.clear();
        h.logLines.clear();

        Access::setState(e, VpnState::connecting);
        Access::setState(e, VpnState::error);
        Access::setTrying(e, std::nullopt);
        Access::setActive(e, ep);
        Access::setMessageKey(e, std::nullopt);
        Access::setState(e, VpnState::connected);
        h.time.advance(5s);
        // The same state again still publishes a status; it is entry 3 in the history.
        Access::setState(e, VpnState::connected);
        h.time.advance(5s);
        Access::setState(e, VpnState::recovering);
        h.time.advance(5s);
        Access::setState(e, VpnState::connected);

        // QCOMPARE leaves the test on a mismatch, so the indexes 0 to 5 below are reached only
        // when they exist.
        QCOMPARE(h.statusHistory.size(), 6);
        const VpnStatus& connecting = h.statusHistory[0];
        QCOMPARE(connecting.state(), VpnState::connecting);
        // No endpoint is active yet, so the address comes from the one being tried.
        QCOMPARE(connecting.serverAddress(), std::optional<QString>(ep.serverIp()));
        QCOMPARE(connecting.errorMessageKey(), std::nullopt); // only the error state carries it
        QCOMPARE(h.statusHistory[1].errorMessageKey(),
                 std::optional<QString>(QStringLiteral("error_vpn_start_failed")));
        const auto since = h.statusHistory[2].connectedSince();
        QVERIFY(since.has_value());
        QCOMPARE(h.statusHistory[3].connectedSince(), since); // connected -> connected keeps it
        QCOMPARE(h.statusHistory[4].connectedSince(), std::nullopt);
        // The first connection came at 0 s and this one after three steps of 5 s, hence 15 s
        // later.
        QCOMPARE(*h.statusHistory[5].connectedSince(), since->addSecs(15)); // renewed after recovering

        // The log line carries the message key in any case, although the status published for the
        // same change leaves it out.
        QCOMPARE(h.logLines.first(),
                 QStringLiteral("vpn state=connecting err=error_vpn_start_failed ep=%1/%2/%3")
                     .arg(ep.location(), ep.protocol(), ep.serverIp()));
        // An endpoint that is not set is written as "-"; the trying one was cleared before the
        // engine connected.
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                    .contains(QStringLiteral("final state=connected active=%1/%2 trying=-")
                                  .arg(ep.id(), ep.protocol())));
    }

    // Without any endpoint the status names the profile's server.
    void statusFallsBackToTheProfile() {
        // Neither an active nor a trying endpoint is set, so address and location have to come
        // from the profile itself.
        EngineHarness h;
        const VpnProfile profile = twoNodes();
        VpnProvider& e = engineWithProfile(h, profile);
        Access::setState(e, VpnState::connecting);
        QCOMPARE(e.status().serverAddress(), std::optional<QString>(profile.serverIp()));
        QCOMPARE(e.status().location(), std::optional<QString>(profile.location()));
    }

    // Rates come from the difference between two counter readings one second apart, so the first
    // tick only supplies the baseline. Latency has its own, much longer interval and is checked on
    // the same ticks.
    void statisticsPoll() {
        EngineHarness h;
        VpnProvider& e = engineWithProfile(h);
        Access::setActive(e, e.endpoints().first());
        h.runtime->delayAnswer = 42;
        Access::setState(e, VpnState::connected);
        Access::startStatsPolling(e);
        h.runtime->stats = {{QStringLiteral("rxBytes"), 0}, {QStringLiteral("txBytes"), 0}};
        h.time.advance(1s);
        QCOMPARE(e.status().latencyMs(), std::optional<int>(42));
        h.runtime->stats = {{QStringLiteral("rxBytes"), 250000}, {QStringLiteral("txBytes"), 125000}};
        h.time.advance(1s);
        // 250000 bytes in 1 s are 2000000 bits, or 2000 kbit/s with 1000 bits to the kilobit;
        // 125000 bytes give 1000.
        QCOMPARE(e.status().downloadKbps(), 2000.0);
        QCOMPARE(e.status().uploadKbps(), 1000.0);
        // A counter that went back gives 0, never a negative rate.
        h.runtime->stats = {{QStringLiteral("rxBytes"), 10}, {QStringLiteral("txBytes"), 125000}};
        h.time.advance(1s);
        QCOMPARE(e.status().downloadKbps(), 0.0);

        // Latency is measured again only after 180 s; without a tunnel delay a TCP ping stands in.
        h.runtime->delayAnswer.reset();
        // The ping answer is stored under the address of the active endpoint and differs from 42,
        // so the source of the value can be told apart.
        h.tcpAnswers.insert(e.endpoints().first().serverIp(), 77);
        // The clock now stands at 173 s, still less than 180 s after the first measurement, so the
        // old value must remain. The 12 s that follow take it to 185 s, past the interval.
        h.time.advance(170s);
        QCOMPARE(e.status().latencyMs(), std::optional<int>(42));
        h.time.advance(12s);
        QCOMPARE(e.status().latencyMs(), std::optional<int>(77));

        // Outside connected a tick does nothing; stopping clears the rates once.
        Access::setState(e, VpnState::disconnected);
        QCOMPARE(e.status().downloadKbps(), 0.0);
        h.statusHistory.clear();
        // The rates are zero by now, so stopping with clearing has no change to publish and the
        // history stays empty.
        Access::stopStatsPolling(e, true);
        QVERIFY(h.statusHistory.isEmpty());
    }

    // After dispose() the engine must ignore a state change, a word from the runtime and its own
    // pending retry alike. The last status, error, stays readable.
    void disposedEngineChangesNothing() {
        EngineHarness h;
        VpnProvider& e = engineWithProfile(h);
        Access::setState(e, VpnState::error); // a retry is pending
        e.dispose();
        // Cleared after dispose(), so lines or statuses from the disposal itself do not count
        // against the checks below.
        h.statusHistory.clear();
        h.clearLines();
        Access::setState(e, VpnState::connecting);
        h.runtime->sendWord(QStringLiteral("error"));
        // Runs well past the retry that was pending at disposal.
        h.time.advance(120s);
        QCOMPARE(e.status().state(), VpnState::error);
        QVERIFY(h.statusHistory.isEmpty());
        QVERIFY2(h.console.isEmpty(), qPrintable(h.console.join(u'\n')));
    }

    // Refreshes, probes and retries in flight when the engine goes away end without touching it.
    void destroyedWithWorkInFlight() {
        EngineHarness h;
        VpnProvider& e = engineWithProfile(h);
        // The refresh takes 5 s and the probe 800 ms, so both are still waiting when the engine is
        // destroyed after 100 ms.
        h.profiles->refreshes.push_back({5s, FakeProfileSource::fresh(twoNodes()), nullptr});
        h.runtime->defaultProbe = {true, 800ms, false};
        auto refresh = e.refreshVpnConfig(true);
        auto probe = Access::probeBeforeStart(e);
        Access::setState(e, VpnState::error);
        Access::startStatsPolling(e);
        h.time.advance(100ms);
        // From here on e dangles; only the two tasks and the harness may be used.
        h.destroyEngine();
        // Long enough for the refresh, the probe and the retry, at most 6 s, to come due without
        // an engine. Both tasks must then be finished, not left suspended for good.
        h.time.advance(10s);
        QVERIFY(refresh.isReady());
        QVERIFY(probe.isReady());
    }

    // Compares the whole text, line breaks included, first with no profile and then with one.
    void summary() {
        EngineHarness h;
        VpnProvider& e = h.engine();
        QCOMPARE(e.diagnosticStateSummary(),
                 QStringLiteral("состояние: disconnected\nпоследняя ошибка: нет\n"
                                "профиль: не загружен, транспортов 0 из 0, выбран auto"));
        // One node with two transports, one of them disabled by its id, gives the "1 из 2"
        // expected below.
        Access::applyProfile(e, ProfileBuilder()
                                    .node(QStringLiteral("203.0.113.1"))
                                    .transports({QStringLiteral("vless_ws"), QStringLiteral("hy2")})
                                    .disable(QStringLiteral("n1-hy2"))
                                    .build());
        // The summary shows the last error key even in the disconnected state, unlike the
        // published status, which carries it only in error.
        Access::setMessageKey(e, QStringLiteral("error_connection_timeout"));
        QCOMPARE(e.diagnosticStateSummary(),
                 QStringLiteral("состояние: disconnected\nпоследняя ошибка: error_connection_timeout\n"
                                "профиль: загружен, транспортов 1 из 2, выбран auto"));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(VpnProviderStatusTest)
#include "test_vpn_provider_status.moc"
