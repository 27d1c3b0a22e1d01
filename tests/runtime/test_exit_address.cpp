// The exit-address wait (outcomes and timing in virtual time), the exit policy's fallbacks and the
// connection watchdog of the own core.

#include "runtime/connection_watchdog.h"
#include "runtime/exit_address_check.h"
#include "runtime/exit_address_wait.h"
#include "runtime/exit_policy.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QTest>

#include <deque>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

using Answers = QList<QString>; // "" is an empty answer
// Makes the type usable as a test column, since Qt Test stores row values by their meta type.
Q_DECLARE_METATYPE(Answers)

namespace {

// Probes answer from a list and take probeTime each; every start time is recorded.
struct ScriptedProbe {
    // The clock is borrowed, not owned, and has to outlive the probe and its running coroutines.
    ScriptedProbe(VirtualTime* t, std::deque<QString> a) : time(t), answers(std::move(a)) {}
    VirtualTime* time;
    std::deque<QString> answers; // empty answers once the list is used up
    Millis probeTime{100};
    QList<qint64> startedAt;

    QCoro::Task<std::optional<QString>> probe(bool) {
        // Recorded before the sleep, so the list holds start times; the wait's own pauses can be
        // read off as the gaps minus probeTime.
        startedAt.append(time->monotonic().count());
        co_await time->sleep(probeTime);
        QString answer;
        // The answer is taken after the sleep, when the probe ends, and an exhausted list goes on
        // yielding nothing.
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer.isEmpty() ? std::nullopt : std::optional<QString>(answer);
    }
};

// Tests use this with a default ExitPolicy, so it has to be one of the built-in addresses; kWrong
// must not be one.
const QString kAllowed = QStringLiteral("203.0.113.1");
const QString kWrong = QStringLiteral("198.51.100.1");

} // namespace

// Three units are tested here: the wait, which asks a probe until an address is allowed or a stop
// rule applies; the policy, which decides what is allowed; and the watchdog, which repeats the
// check while connected. Probes are coroutines that sleep on VirtualTime, so the exact
// milliseconds in the tables are repeatable.
class ExitAddressTest : public QObject {
    Q_OBJECT
private slots:
    void waitOutcomes_data() {
        QTest::addColumn<int>("budgetMs"); // 0: no budget
        QTest::addColumn<Answers>("answers");
        QTest::addColumn<QString>("yielded");
        QTest::addColumn<QString>("endLine"); // "" when the wait yields without one
        QTest::addColumn<bool>("lastProbeEmpty");
        QTest::addColumn<QList<qint64>>("probeStarts");

        // 400 is the pause before the first probe; an allowed answer ends the wait with no closing
        // line.
        QTest::newRow("allowed at once")
            << 3000 << Answers{kAllowed} << kAllowed << QString() << false << QList<qint64>{400};
        // Each probe takes 100 ms; later ones start 450 ms after the previous one ended; the turn that
        // begins at 3250 ms (past the 3 s budget) ends the loop before its delay.
        QTest::newRow("silent path uses the whole budget")
            << 3000 << Answers{} << QString()
            << "wait_ip_end reason=budgetExhausted attempts=6 elapsed_ms=3250 budget_ms=3000" << true
            << QList<qint64>{400, 950, 1500, 2050, 2600, 3150};
        // The last probe starts at 5900 and ends at 6000 ms. Elapsed time equal to the budget
        // already counts as used up.
        QTest::newRow("default budget of 6 s")
            << 0 << Answers{} << QString()
            << "wait_ip_end reason=budgetExhausted attempts=11 elapsed_ms=6000 budget_ms=6000" << true
            << QList<qint64>{400, 950, 1500, 2050, 2600, 3150, 3700, 4250, 4800, 5350, 5900};
        // Once a wrong address has been seen, three empty answers in a row end the wait. The
        // fourth probe starts at 2050 and ends at 2150 ms, far below the budget.
        QTest::newRow("wrong address then silence: dead path with budget left")
            << 30000 << Answers{kWrong, "", "", ""} << QString()
            << "wait_ip_end reason=deadPath attempts=4 elapsed_ms=2150 budget_ms=30000" << true
            << QList<qint64>{400, 950, 1500, 2050};
        // The two empty answers at the start are not counted, so it takes three more after the
        // wrong address: probe six ends at 3250 ms.
        QTest::newRow("empty answers before the wrong one do not count")
            << 30000 << Answers{"", "", kWrong, "", "", ""} << QString()
            << "wait_ip_end reason=deadPath attempts=6 elapsed_ms=3250 budget_ms=30000" << true
            << QList<qint64>{400, 950, 1500, 2050, 2600, 3150};
        // The count stands at two when the second wrong address clears it. Without the reset the
        // wait would end at the fifth attempt instead of the seventh.
        QTest::newRow("a second wrong address resets the empty count")
            << 30000 << Answers{kWrong, "", "", kWrong, "", "", ""} << QString()
            << "wait_ip_end reason=deadPath attempts=7 elapsed_ms=3800 budget_ms=30000" << true
            << QList<qint64>{400, 950, 1500, 2050, 2600, 3150, 3700};
        // The budget is looked at between probes: the turn that begins at 1600 ms is still within
        // 2000, so its probe starts at 2050 and ends at 2150.
        QTest::newRow("wrong addresses only: budget, last probe not empty")
            << 2000 << Answers{kWrong, kWrong, kWrong, kWrong} << QString()
            << "wait_ip_end reason=budgetExhausted attempts=4 elapsed_ms=2150 budget_ms=2000" << false
            << QList<qint64>{400, 950, 1500, 2050};
        // Three empty answers alone are no dead path; without a wrong address before them the wait
        // goes on and finds the allowed one.
        QTest::newRow("allowed after three empty answers")
            << 6000 << Answers{"", "", "", kAllowed} << kAllowed << QString() << false
            << QList<qint64>{400, 950, 1500, 2050};
    }
    void waitOutcomes() {
        QFETCH(int, budgetMs);
        QFETCH(Answers, answers);
        QFETCH(QString, yielded);
        QFETCH(QString, endLine);
        QFETCH(bool, lastProbeEmpty);
        QFETCH(QList<qint64>, probeStarts);

        VirtualTime time;
        ScriptedProbe probe(&time, {answers.begin(), answers.end()});
        ExitPolicy policy;
        QStringList lines;
        // The steps in order: whether the wait is still wanted, the probe, the test of an answer,
        // and the log.
        ExitWaitSteps steps{[] { return true; }, [&](bool p) { return probe.probe(p); },
                            [&](const std::optional<QString>& a) { return policy.isAllowedExitIp(a); },
                            [&](const QString& line) { lines.append(line); }};
        // A 0 in the table becomes an absent budget, which makes the wait use its default.
        auto budget = budgetMs ? std::optional<Millis>(Millis(budgetMs)) : std::nullopt;
        auto result = capture(waitForExpectedIp(time, time, budget, false, std::move(steps)));
        // The 60 s are virtual and only a cap, so that a wait that never ends fails the test
        // instead of hanging it.
        QVERIFY(time.advanceUntil([&] { return result->done; }, 60s));
        QVERIFY(!result->error);

        QCOMPARE(result->value->address.value_or(QString()), yielded);
        QCOMPARE(result->value->lastProbeEmpty, lastProbeEmpty);
        QCOMPARE(probe.startedAt, probeStarts);
        // One line per probe, plus the closing line when one is expected.
        QCOMPARE(lines.size(), probeStarts.size() + (endLine.isEmpty() ? 0 : 1));
        QCOMPARE(lines.first().section(QLatin1Char(' '), 0, 1), QStringLiteral("wait_ip attempt=0"));
        if (endLine.isEmpty())
            QVERIFY(!lines.last().startsWith(QLatin1String("wait_ip_end")));
        else
            QCOMPARE(lines.last(), endLine);
    }

    void waitLinesNameEachProbe() {
        VirtualTime time;
        ScriptedProbe probe(&time, {QString(), kWrong, kAllowed});
        ExitPolicy policy;
        QStringList lines;
        // The true passed here has to reach both the probe and the use_proxy field of each line.
        auto result = capture(
            waitForExpectedIp(time, time, 5s, true,
                              {[] { return true; }, [&](bool p) { return probe.probe(p); },
                               [&](const std::optional<QString>& a) { return policy.isAllowedExitIp(a); },
                               [&](const QString& line) { lines.append(line); }}));
        QVERIFY(time.advanceUntil([&] { return result->done; }, 60s));
        QCOMPARE(lines, QStringList({"wait_ip attempt=0 use_proxy=true got=null allowed=false",
                                     "wait_ip attempt=1 use_proxy=true got=198.51.100.1 allowed=false",
                                     "wait_ip attempt=2 use_proxy=true got=203.0.113.1 allowed=true"}));
    }

    void waitEndsSilentlyWhenTheCoreGoesOrTheStartIsCancelled() {
        VirtualTime time;
        ScriptedProbe probe(&time, {});
        bool wanted = true;
        QStringList lines;
        auto result =
            capture(waitForExpectedIp(time, time, 30s, false,
                                      {[&] { return wanted; }, [&](bool p) { return probe.probe(p); },
                                       [](const std::optional<QString>&) { return false; },
                                       [&](const QString& line) { lines.append(line); }}));
        time.advance(1200ms); // two probes ended, the pause before the third runs
        QVERIFY(!result->done);
        wanted = false; // the core's exit watcher or a stop cleared it: seen at the next turn
        QVERIFY(time.advanceUntil([&] { return result->done; }, 1s));
        QVERIFY(!result->value->address);
        // The flag is cleared at 1200 ms, during the pause that began at 1050. The third probe
        // still starts at 1500, because the flag is read at the start of a turn and not after the
        // pause.
        QCOMPARE(probe.startedAt.size(), 3);
        QCOMPARE(lines.size(), 3);
        // Giving up because the wait is no longer wanted is not reported as an outcome.
        QVERIFY(!lines.last().startsWith(QLatin1String("wait_ip_end")));
    }

    void traceBodies_data() {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("address");
        QTest::newRow("first line") << "ip=203.0.113.1\nts=1"
                                    << "203.0.113.1";
        QTest::newRow("later line") << "fl=1\nh=x\nip=203.0.113.9\nloc=ZZ\n"
                                    << "203.0.113.9";
        QTest::newRow("carriage return after the address") << "fl=1\r\nip=203.0.113.9\r\n"
                                                           << "203.0.113.9";
        QTest::newRow("five parts") << "fl=1\nip=1.2.3.4.5\n"
                                    << "";
        QTest::newRow("four-digit part") << "ip=1.2.3.4444\n"
                                         << "";
        QTest::newRow("not at a line start") << "fl=1 ip=1.2.3.4\n"
                                             << "";
        QTest::newRow("another key ending in ip") << "clientip=1.2.3.4\n"
                                                  << "";
        QTest::newRow("upper case key") << "IP=1.2.3.4\n"
                                        << "";
        QTest::newRow("ipv6") << "ip=2001:db8::1\n"
                              << "";
        // A malformed value on the first ip line ends the search: the valid address below it is
        // not used in its place.
        QTest::newRow("first ip line counts") << "ip=1.2.3\nip=1.2.3.4\n"
                                              << "";
        QTest::newRow("none") << "fl=1\n"
                              << "";
    }
    void traceBodies() {
        QFETCH(QString, body);
        QFETCH(QString, address);
        QCOMPARE(ExitAddressCheck::addressFromTraceBody(body).value_or(QString()), address);
    }

    void policyFallbacks_data() {
        QTest::addColumn<QStringList>("health");
        QTest::addColumn<QStringList>("nodes");
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<QStringList>("nodeIps");
        QTest::addColumn<QString>("line");
        // Read from the policy, so the rows need no copy of the addresses. The expected log lines
        // do spell out their number, 3.
        const QStringList builtIn = ExitPolicy::builtInAddresses();
        // Entries are trimmed and then compared, so the first two health entries become one and
        // the line reports health=2.
        QTest::newRow("both given")
            << QStringList{" 198.51.100.5 ", "198.51.100.5", "198.51.100.6"} << QStringList{"203.0.113.9"}
            << QStringList{"198.51.100.5", "198.51.100.6"} << QStringList{"203.0.113.9"}
            << "exit_policy health=2 health_source=profile nodes=1 nodes_source=profile";
        // With no health list the node addresses become the allowed ones, in the same order, and
        // the line marks this as degraded.
        QTest::newRow("no health list: the nodes, pin degraded")
            << QStringList{} << QStringList{"203.0.113.9", "203.0.113.8"}
            << QStringList{"203.0.113.9", "203.0.113.8"} << QStringList{"203.0.113.9", "203.0.113.8"}
            << "exit_policy health=2 health_source=profile_nodes pin_degraded=true nodes=2 "
               "nodes_source=profile";
        // The node list is not empty but holds nothing valid, which counts the same as an empty
        // list. The fallback is chosen after filtering.
        QTest::newRow("no node list: the health list")
            << QStringList{"198.51.100.5"} << QStringList{"not an address"} << QStringList{"198.51.100.5"}
            << QStringList{"198.51.100.5"}
            << "exit_policy health=1 health_source=profile nodes=1 nodes_source=profile_health";
        QTest::newRow("both empty") << QStringList{} << QStringList{} << builtIn << builtIn
                                    << "exit_policy health=3 health_source=fallback_const nodes=3 "
                                       "nodes_source=fallback_const";
        // Covers a part above 255, a leading zero, too few and too many parts, letters and blanks.
        // None survives, so both lists fall back.
        QTest::newRow("only malformed entries")
            << QStringList{"256.1.1.1", "01.2.3.4", "1.2.3", "a.b.c.d", ""} << QStringList{"1.2.3.4.5", " "}
            << builtIn << builtIn
            << "exit_policy health=3 health_source=fallback_const nodes=3 nodes_source=fallback_const";
    }
    void policyFallbacks() {
        QFETCH(QStringList, health);
        QFETCH(QStringList, nodes);
        QFETCH(QStringList, allowed);
        QFETCH(QStringList, nodeIps);
        QFETCH(QString, line);
        QStringList lines;
        ExitPolicy policy([&](const QString& text) { lines.append(text); });
        policy.updateExitPolicy(health, nodes);
        QCOMPARE(policy.allowedExitIps(), allowed);
        QCOMPARE(policy.nodeIps(), nodeIps);
        // Each update writes exactly one line, whichever fallbacks it used.
        QCOMPARE(lines, QStringList{line});
    }

    void policyStartsWithTheBuiltInAddresses() {
        ExitPolicy policy;
        QCOMPARE(policy.allowedExitIps().size(), 3);
        QCOMPARE(policy.nodeIps(), policy.allowedExitIps());
        QVERIFY(policy.isAllowedExitIp(policy.allowedExitIps().first()));
        QVERIFY(!policy.isAllowedExitIp(std::nullopt));
        // The test of an address compares the text exactly; trimming happens when lists are taken
        // in, not here.
        QVERIFY(!policy.isAllowedExitIp(policy.allowedExitIps().first() + QLatin1Char(' ')));
    }

    void watchdogKeepsAGoodTunnelAndTearsDownABadOne() {
        Fixture f;
        f.answers = {kAllowed, kAllowed, kWrong, kAllowed};
        f.watchdog.start({kAllowed}, true);
        // Checks start every 8 s and take 300 ms. At 16.1 s the second has started but not ended,
        // so two are counted.
        f.time.advance(16s + 100ms);
        QCOMPARE(f.checks, 2);
        QCOMPARE(f.events, QStringList());
        // This brings the clock to 24.6 s: the third check started at 24.0 and returned the wrong
        // address at 24.3.
        f.time.advance(8s + 500ms);
        QCOMPARE(f.checks, 3);
        // The order matters: the core is stopped before the proxy is restored, and the error comes
        // once both are done.
        QCOMPARE(f.events,
                 QStringList({"log connection_watchdog_failed=true", "stopCore", "restoreProxy", "error"}));
        QVERIFY(!f.watchdog.running());
        f.time.advance(30s); // the timer is gone: no further checks
        QCOMPARE(f.checks, 3);
        // The choice given to start() is passed on to each check.
        QCOMPARE(f.proxyChoices, QList<bool>({true, true, true}));
    }

    void watchdogLeavesServiceCoresAndCleanUpsAlone() {
        Fixture f;
        f.ownCore = false; // a core under the service: the timer runs, nothing is checked
        f.answers = {kWrong};
        f.watchdog.start({kAllowed}, false);
        // Long enough for several periods of 8 s, so a count of 0 means that checks were skipped
        // and not just still to come.
        f.time.advance(40s);
        QCOMPARE(f.checks, 0);
        QVERIFY(f.watchdog.running());

        // Now the core is our own, but a clean-up is in progress, and that alone has to keep the
        // check from running.
        f.ownCore = true;
        f.cleaning = true;
        f.time.advance(16s);
        QCOMPARE(f.checks, 0);
    }

    void watchdogSendsNoErrorWhenACleanUpStartedDuringTheTeardown() {
        Fixture f;
        // No answer at all counts as a failed check, just like a wrong address.
        f.answers = {QString()};
        // The flag changes in the middle of the teardown, after stopCore. The watchdog therefore
        // has to ask again before it reports the error, and not rely on what it saw at the start.
        f.onRestore = [&] { f.cleaning = true; };
        f.watchdog.start({kAllowed}, false);
        f.time.advance(9s);
        QCOMPARE(f.events, QStringList({"log connection_watchdog_failed=true", "stopCore", "restoreProxy"}));
    }

    void watchdogIgnoresACheckThatOutlivedItsRun() {
        Fixture f;
        // Longer than in the other tests, so that a check started at 8 s is still running when the
        // test steps in at 9 s.
        f.checkTime = 2s;
        f.answers = {kWrong, kWrong};
        f.watchdog.start({kAllowed}, false);
        f.time.advance(9s); // a check is running
        QCOMPARE(f.checks, 1);
        f.watchdog.cancel(); // a clean-up
        // The old check ends at 10 s with a wrong address, but its run was cancelled, so it must
        // not tear anything down.
        f.time.advance(3s);
        QCOMPARE(f.events, QStringList());

        // A new tunnel whose watchdog starts while the old check still runs.
        f.watchdog.start({kAllowed}, false);
        // Half a second into the second check, which will end 1.5 s after the restart below.
        f.time.advance(8s + 500ms);
        f.watchdog.start({kWrong}, false); // restarted with another list mid-check
        f.time.advance(3s);
        QCOMPARE(f.events, QStringList());
        // The restart begins a new period of 8 s, so after 3 s the new run has not checked yet;
        // the two counted are from the earlier runs.
        QCOMPARE(f.checks, 2);
    }

private:
    // Stands in for everything the watchdog calls and records the calls in one list, so a test can
    // compare their order. The callbacks capture this, so a Fixture must not be copied or moved.
    struct Fixture {
        VirtualTime time;
        std::deque<QString> answers;
        Millis checkTime{300};
        int checks = 0;
        QList<bool> proxyChoices;
        bool ownCore = true;
        bool cleaning = false;
        // Optional hook with which a test can change state in the middle of a teardown.
        std::function<void()> onRestore;
        QStringList events;
        // Declared last because it uses the other members: they are built before it and destroyed
        // after it. The callbacks are, in order, the check, own core, cleaning, stop, restore and
        // error, followed by the log.
        ConnectionWatchdog watchdog{time,
                                    {[this](bool useProxy) { return check(useProxy); },
                                     [this] { return ownCore; }, [this] { return cleaning; },
                                     [this] { return stopCore(); }, [this] { return restoreProxy(); },
                                     [this] { events.append("error"); }},
                                    [this](const QString& line) { events.append("log " + line); }};

        QCoro::Task<std::optional<QString>> check(bool useProxy) {
            // Counted at the start, so a check still in flight is included; the tests on
            // overlapping runs depend on that.
            ++checks;
            proxyChoices.append(useProxy);
            co_await time.sleep(checkTime);
            QString answer = answers.empty() ? QString() : answers.front();
            if (!answers.empty())
                answers.pop_front();
            co_return answer.isEmpty() ? std::nullopt : std::optional<QString>(answer);
        }
        QCoro::Task<void> stopCore() {
            events.append("stopCore");
            // The co_return makes this a coroutine, which finishes at once without moving virtual
            // time.
            co_return;
        }
        QCoro::Task<bool> restoreProxy() {
            events.append("restoreProxy");
            if (onRestore)
                onRestore();
            co_return true;
        }
    };
};

QTEST_GUILESS_MAIN(ExitAddressTest)
#include "test_exit_address.moc"
