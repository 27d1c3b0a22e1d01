// The readiness check against a scripted runtime in virtual time: retries, the secondary check, the
// budget, stale and overlapping checks, the reason words and the log lines; the allowed exit list.

#include "engine/health_probe.h"
#include "models/vpn_endpoint.h"
#include "models/vpn_profile.h"
#include "runtime/exit_policy.h"
#include "support/capture.h"
#include "support/console_lines.h"
#include "support/virtual_time.h"

#include <QTest>

#include <deque>
#include <memory>
#include <stdexcept>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// Documentation-range addresses, so the tests name no real host. target() allows only the first
// one, so an answer carrying the second must end a check with unexpected_public_ip.
const QString kAllowed = QStringLiteral("203.0.113.7");
const QString kWrong = QStringLiteral("198.51.100.1");

// One scripted exit-address call: it answers after delay, or throws; a queued one answers from the
// thread's queue with no timer of its own.
struct Answer {
    // Shared with the helpers below, so a row of quick answers starts its calls at 0, 300 and 600
    // ms, and the start times in the tables can be added up by hand.
    Millis delay{300};
    PublicIpCheckResult result;
    bool throws = false;
    bool queued = false;
};

// A well-formed answer: it reaches the log as status=200 with the address as its body.
Answer ip(const QString& address, Millis delay = 300ms) {
    return {delay, PublicIpCheckResult::address(address)};
}
// Status 200 with any text, for answers that are empty, blank, padded or too long. An empty text
// is still a present body, unlike the default result, which has neither status nor body.
Answer body(const QString& text, Millis delay = 300ms) {
    return {delay, {200, text, std::nullopt}};
}
// The runtime reports a failure by word instead of throwing, so the check can pass that word on as
// its own reason.
Answer errorWord(const QString& word, Millis delay = 300ms) {
    return {delay, {std::nullopt, std::nullopt, word}};
}
// Answers only after the 6-second limit of one check.
Answer late() {
    // The address is allowed on purpose. If the limit did not hold, the check would pass after 7
    // seconds instead of reporting http_timeout at 6.
    return ip(kAllowed, 7s);
}
Answer throwing() {
    return {300ms, {}, true};
}

} // namespace

using Script = QList<Answer>;
// The macro has to stand at global scope, which is why the unnamed namespace is closed here and
// opened again below. Without it Script could not be a column type in the data tables.
Q_DECLARE_METATYPE(Script)
Q_DECLARE_METATYPE(Answer)

namespace {

// Stands in for the runtime the check talks to. Each exit-address call takes the next scripted
// answer, notes its virtual start time, then waits as the answer says. Tests read checkStarts to
// prove how many calls were made and when.
struct ScriptedRuntime {
    explicit ScriptedRuntime(VirtualTime& t) : time(t) {}
    VirtualTime& time;
    // False makes the check end with native_not_running before it asks for an address.
    bool running = true;
    bool isRunningThrows = false;
    std::deque<Answer> answers; // empty bodies once used up
    // Milliseconds of virtual time since the fixture was built, one entry per call, including
    // calls that later time out or throw.
    QList<qint64> checkStarts;
    std::function<void()> onCheck; // runs as each exit-address call begins

    QCoro::Task<bool> isRunning() {
        // The co_return below makes the whole function a coroutine, so this exception is kept in
        // the task and comes out where the check awaits it, not from the call itself.
        if (isRunningThrows)
            throw std::runtime_error("runtime gone");
        co_return running;
    }
    QCoro::Task<PublicIpCheckResult> checkPublicIp() {
        // Noted before the wait, so the entry is the time the call began and not the time it was
        // answered.
        checkStarts << time.monotonic().count();
        // The fallback once the script has run out: an empty body after 300 ms. An unplanned extra
        // call therefore does no harm by itself, but it shows up in checkStarts.
        Answer a = body(QString());
        if (!answers.empty()) {
            a = answers.front();
            answers.pop_front();
        }
        // Runs before the wait, so whatever the hook changes is already in place while the check
        // is still waiting for this answer.
        if (onCheck)
            onCheck();
        if (a.queued)
            co_await QueuedAnswer{};
        else
            co_await time.sleep(a.delay);
        // Thrown after the delay, as a connection that breaks midway, so a failing call uses up
        // budget just like an answered one.
        if (a.throws)
            throw std::runtime_error("connection reset");
        co_return a.result;
    }
    ReadinessCheck::Runtime calls() {
        // Both callables hold this object's address, so it must stay in place and outlive the
        // check that uses them.
        return {[this] { return isRunning(); }, [this] { return checkPublicIp(); }};
    }
};

// The scripted runtime is never handed these URLs. They show up only in the perf lines, reduced to
// the host, which tells the first call and its retry (primary) from the third call (secondary).
const ReadinessCheck::EchoServices kEcho{QStringLiteral("https://primary.echo.test/ip"),
                                         QStringLiteral("https://secondary.echo.test/")};

// One check with its own time, runtime and shared state. A test scripts the answers, calls
// start(), which runs the check up to its first wait, then moves time on with finish() or by hand
// and looks at the result, the state and the log lines. The destructor's 10 seconds exceed the
// longest scripted delay of 7, and they pass while the members still exist.
struct Fixture {
    // Lets calls that outlived their limit finish, so no frame is left behind.
    ~Fixture() { time.advance(10s); }
    // Declared first because the runtime and the check are built on it; members are destroyed in
    // reverse order, so it also goes last.
    VirtualTime time;
    ScriptedRuntime runtime{time};
    // Outlives single checks: lastReason and inFlight carry over from one start() to the next,
    // which the overlap tests rely on.
    HealthProbeState state;
    bool endpointCurrent = true;
    // Uses the default policy, so the times in the tables follow from the values that budgets()
    // pins: 6 seconds per call, one retry, a secondary check and 14 seconds in all.
    ReadinessCheck check{state, runtime.calls(), time, time, HealthProbePolicy{}, kEcho};

    // With no budget given the policy's own applies. The endpoint test reads endpointCurrent each
    // time it is called, so a test can make the target stale in the middle of a check.
    ReadinessCheck::Target target(std::optional<Millis> budget = std::nullopt) {
        return {QStringLiteral("primary/vless"),
                QStringLiteral("connected"),
                {kAllowed},
                [this] { return endpointCurrent; },
                budget};
    }
    // A check that is refused at once is already done when this returns; others are left waiting
    // on virtual time or on the thread's queue.
    auto start(std::optional<Millis> budget = std::nullopt) { return capture(check.confirm(target(budget))); }
    // Gives false if the check is still not done after 60 virtual seconds, so a hanging check
    // fails the test instead of blocking it. The longest scripted check takes 18 seconds.
    template <typename R> bool finish(const R& result) {
        return time.advanceUntil([&] { return result->done; }, 60s);
    }
};

// Keeps the order of the lines and drops those without the prefix, so that whole lists can be
// compared even if something else writes to the console.
QStringList engineLines() {
    QStringList out;
    for (const QString& line : ConsoleLines::lines())
        if (line.startsWith(QLatin1String("TAVRIN_")))
            out << line;
    return out;
}

} // namespace

// The tests fall into three groups: tables of single checks with exact times, checks that go stale
// or overlap on one shared state, and exact log output. The last few cover the plain helper
// functions. Each test builds its own Fixture, so only the captured console lines are shared
// between them.
class ReadinessCheckTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { _console = std::make_unique<ConsoleLines>(); }
    // Qt Test runs this before every test function and every data row, so counts such as "exactly
    // one perf line" refer to one row only.
    void init() { ConsoleLines::clear(); }

    // Each row gives the script and the exact start time of every call, so an extra, missing or
    // late call fails the row. A passed check may still carry a reason, left by an earlier try.
    void outcomes_data() {
        QTest::addColumn<bool>("running");
        QTest::addColumn<Script>("answers");
        QTest::addColumn<int>("budgetMs"); // 0: the policy's
        QTest::addColumn<bool>("passed");
        QTest::addColumn<QString>("reason"); // "": none
        QTest::addColumn<QList<qint64>>("checkStarts");
        QTest::addColumn<qint64>("endMs");

        // An allowed answer is on offer, but the check must not ask for it: no call starts and no
        // time passes.
        QTest::newRow("no core") << false << Script{ip(kAllowed)} << 0 << false << "native_not_running"
                                 << QList<qint64>{} << qint64(0);
        QTest::newRow("allowed on the first try")
            << true << Script{ip(kAllowed)} << 0 << true << "" << QList<qint64>{0} << qint64(300);
        QTest::newRow("blanks around the address") << true << Script{body(QStringLiteral(" 203.0.113.7 \n"))}
                                                   << 0 << true << "" << QList<qint64>{0} << qint64(300);
        QTest::newRow("empty, then allowed") << true << Script{body(QString()), ip(kAllowed)} << 0 << true
                                             << "" << QList<qint64>{0, 300} << qint64(600);
        // The first call is given up at 6000 ms, the retry starts at once and answers at 6300. The
        // pass does not wipe the http_timeout noted by the first call.
        QTest::newRow("timeout, then allowed") << true << Script{late(), ip(kAllowed)} << 0 << true
                                               << "http_timeout" << QList<qint64>{0, 6000} << qint64(6300);
        // A wrong address is a definite answer, unlike an empty one, so the allowed answers behind
        // it must stay unused.
        QTest::newRow("wrong address ends the check, no retry")
            << true << Script{ip(kWrong), ip(kAllowed), ip(kAllowed)} << 0 << false << "unexpected_public_ip"
            << QList<qint64>{0} << qint64(300);
        // A body of blanks counts as empty. The order is first call, one retry, then the
        // secondary, hence starts at 0, 300 and 600.
        QTest::newRow("two empty answers, the secondary passes")
            << true << Script{body(QString()), body(QStringLiteral("  ")), ip(kAllowed)} << 0 << true << ""
            << QList<qint64>{0, 300, 600} << qint64(900);
        QTest::newRow("wrong address from the secondary")
            << true << Script{body(QString()), body(QString()), ip(kWrong)} << 0 << false
            << "unexpected_public_ip" << QList<qint64>{0, 300, 600} << qint64(900);
        // None of the three answers sets a reason of its own, so the check falls back to
        // native_proxy_timeout. The middle one has neither status nor body.
        QTest::newRow("no answer at all")
            << true << Script{body(QString()), {300ms, {}}, body(QString())} << 0 << false
            << "native_proxy_timeout" << QList<qint64>{0, 300, 600} << qint64(900);
        QTest::newRow("runtime error word")
            << true << Script{errorWord("ipify_failed"), errorWord("ipify_failed"), errorWord("ipify_failed")}
            << 0 << false << "ipify_failed" << QList<qint64>{0, 300, 600} << qint64(900);
        // The timeout sets http_timeout, the retry replaces it with ipify_failed, and the empty
        // third answer sets nothing, so ipify_failed stays.
        QTest::newRow("the last reason set wins")
            << true << Script{late(), errorWord("ipify_failed"), body(QString())} << 0 << false
            << "ipify_failed" << QList<qint64>{0, 6000, 6300} << qint64(6600);
        QTest::newRow("a failing call is an http error")
            << true << Script{throwing(), throwing(), throwing()} << 0 << false << "http_error"
            << QList<qint64>{0, 300, 600} << qint64(900);
        // The budget decides whether another call may start; it does not cut one short. The third
        // call starts at 12000, below 14000, and runs its full 6 seconds to 18000.
        QTest::newRow("three timeouts fit the full budget")
            << true << Script{late(), late(), late()} << 0 << false << "http_timeout"
            << QList<qint64>{0, 6000, 12000} << qint64(18000);
        // The retry may start at 6000 because 10000 is not reached, but at 12000 it is, so the
        // secondary is not asked although it would have passed.
        QTest::newRow("budget used up before the secondary")
            << true << Script{late(), late(), ip(kAllowed)} << 10000 << false << "http_timeout"
            << QList<qint64>{0, 6000} << qint64(12000);
        // A budget of 3000 does not shorten the call limit: the only call still runs to 6000, and
        // then there is no time left for a retry.
        QTest::newRow("short budget of a repeated path")
            << true << Script{late(), ip(kAllowed)} << 3000 << false << "http_timeout" << QList<qint64>{0}
            << qint64(6000);
        // Time spent equal to the budget counts as used up, so no call starts at 6000.
        QTest::newRow("budget reached exactly") << true << Script{late(), ip(kAllowed)} << 6000 << false
                                                << "http_timeout" << QList<qint64>{0} << qint64(6000);
    }
    void outcomes() {
        QFETCH(bool, running);
        QFETCH(Script, answers);
        QFETCH(int, budgetMs);
        QFETCH(bool, passed);
        QFETCH(QString, reason);
        QFETCH(QList<qint64>, checkStarts);
        QFETCH(qint64, endMs);
        Fixture f;
        f.runtime.running = running;
        f.runtime.answers.assign(answers.begin(), answers.end());
        // Zero in the table means "pass no budget", not a budget of zero.
        auto result = f.start(budgetMs ? std::optional<Millis>(Millis(budgetMs)) : std::nullopt);
        QVERIFY(f.finish(result));
        QVERIFY(!result->error);
        QCOMPARE(*result->value, passed);
        // An empty word in the table stands for an absent reason, which is not the same as a
        // present but empty string.
        QCOMPARE(f.state.lastReason, reason.isEmpty() ? std::nullopt : std::optional<QString>(reason));
        QCOMPARE(f.runtime.checkStarts, checkStarts);
        QCOMPARE(f.time.monotonic().count(), endMs);
        QVERIFY(!f.state.inFlight);
        // Every row logs the total time exactly once, including the one that stops before any
        // call.
        QCOMPARE(ConsoleLines::containing(QStringLiteral("perf health_check_ms=")).size(), 1);
    }

    // A call that outlived its limit and answers later changes nothing.
    void lateAnswerIsDropped() {
        Fixture f;
        f.runtime.answers = {errorWord("ipify_failed", 7s)};
        // The 3-second budget leaves no room for a retry after the limit at 6 seconds, so the
        // check is over before the answer comes at 7.
        auto result = f.start(3s);
        QVERIFY(f.finish(result));
        QCOMPARE(f.state.lastReason, std::optional<QString>("http_timeout"));
        // Moves from 6 to 8 seconds, past the late answer. Its ipify_failed must not replace the
        // reason of the finished check.
        f.time.advance(2s);
        QCOMPARE(f.state.lastReason, std::optional<QString>("http_timeout"));
    }

    // The thread held past the limit while the answer waits in its queue: the answer still counts.
    void answerSeenAfterAHeldThreadPasses() {
        Fixture f;
        Answer queued = ip(kAllowed);
        queued.queued = true;
        f.runtime.answers = {queued};
        auto result = f.start();
        QCOMPARE(f.runtime.checkStarts.size(), 1); // asked at once; its answer waits in the queue
        // Holds the thread for 6.7 seconds, so the limit has already passed when the queue is next
        // served. A single entry in checkStarts afterwards shows that this was not taken for a
        // timeout and retried.
        f.time.hold(HealthProbePolicy{}.probeTimeout + 700ms);
        QVERIFY(f.finish(result));
        QCOMPARE(*result->value, true);
        QCOMPARE(f.runtime.checkStarts.size(), 1);
    }

    void staleChecks_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QList<qint64>>("checkStarts");
        QTest::newRow("a new tunnel started during the call") << "tunnelStart" << QList<qint64>{0};
        QTest::newRow("the live checks stopped during the call") << "abandon" << QList<qint64>{0};
        QTest::newRow("the endpoint changed during the call") << "endpoint" << QList<qint64>{0};
        QTest::newRow("the endpoint changed before the check") << "endpointBefore" << QList<qint64>{};
    }
    // In every row the runtime offers an allowed address, so only the staleness can make the
    // result false. The second answer is there so that a wrongful retry would have something to
    // pass with.
    void staleChecks() {
        QFETCH(QString, how);
        QFETCH(QList<qint64>, checkStarts);
        Fixture f;
        f.runtime.answers = {ip(kAllowed), ip(kAllowed)};
        // The last branch serves both endpoint rows; in "endpointBefore" it is never reached,
        // since no call starts.
        f.runtime.onCheck = [&] {
            if (how == QLatin1String("tunnelStart"))
                f.state.markTunnelStart();
            else if (how == QLatin1String("abandon"))
                f.state.abandonRunningCheck();
            else
                f.endpointCurrent = false;
        };
        if (how == QLatin1String("endpointBefore"))
            f.endpointCurrent = false;
        auto result = f.start();
        QVERIFY(f.finish(result));
        QCOMPARE(*result->value, false);
        QCOMPARE(f.state.lastReason, std::optional<QString>("stale_probe"));
        QCOMPARE(f.runtime.checkStarts, checkStarts);
        QVERIFY(!f.state.inFlight);
        // A stale check is logged as ignored, neither as passed nor as failed, yet its total time
        // is still logged once.
        QCOMPARE(
            ConsoleLines::containing(QStringLiteral("health.probe.stale_ignored reason=generation")).size(),
            1);
        QVERIFY(ConsoleLines::containing(QStringLiteral("health-check failed reason=")).isEmpty());
        QVERIFY(ConsoleLines::containing(QStringLiteral("health-check passed")).isEmpty());
        QCOMPARE(ConsoleLines::containing(QStringLiteral("perf health_check_ms=")).size(), 1);
    }

    // A check abandoned when the live checks stopped must not free the flag of the check started since.
    void abandonedCheckLeavesTheNewerOneInFlight() {
        Fixture f;
        // The first answers at 3000 ms, the second, started at 100, at 5100. So the abandoned
        // check ends while the newer one is still waiting.
        f.runtime.answers = {ip(kAllowed, 3s), ip(kAllowed, 5s)};
        auto first = f.start();
        f.time.advance(100ms);
        // Frees the flag at once, without waiting for the first call; otherwise the second start
        // would be refused.
        f.state.abandonRunningCheck();
        auto second = f.start();
        QVERIFY(!second->done);
        QVERIFY(f.time.advanceUntil([&] { return first->done; }, 10s));
        QCOMPARE(*first->value, false);
        QVERIFY(f.state.inFlight);
        // Probes the flag from outside: had the first check cleared it on its way out, this one
        // would start instead of being refused at once.
        auto third = f.start();
        QVERIFY(third->done);
        QCOMPARE(*third->value, false);
        QVERIFY(f.finish(second));
        QCOMPARE(*second->value, true);
        QVERIFY(!f.state.inFlight);
        // Neither the abandoned check nor the refused one leaves its word behind: the reason is
        // the one the second check ended with, here none.
        QCOMPARE(f.state.lastReason, std::nullopt);
    }

    // A second caller is turned away at once and cannot change the word the running check ends with.
    void noOverlap() {
        Fixture f;
        f.runtime.answers = {late(), body(QString()), body(QString())};
        auto first = f.start();
        f.time.advance(6100ms); // the first call timed out, the retry runs
        auto second = f.start();
        QVERIFY(second->done);
        QCOMPARE(*second->value, false);
        // The refused caller does overwrite the shared reason for now; the running check puts its
        // own back when it ends.
        QCOMPARE(f.state.lastReason, std::optional<QString>("probe_in_flight"));
        // No total time yet: the refused call logs none, and the first check is still running.
        QVERIFY(ConsoleLines::containing(QStringLiteral("perf health_check_ms=")).isEmpty());
        QVERIFY(ConsoleLines::lines().contains(
            QStringLiteral("TAVRIN_HEALTH health-check skipped reason=probe_in_flight")));

        QVERIFY(f.finish(first));
        QCOMPARE(*first->value, false);
        // Two empty answers followed the timeout and set no reason, so http_timeout is still the
        // running check's word, and probe_in_flight is gone.
        QCOMPARE(f.state.lastReason, std::optional<QString>("http_timeout"));
        QCOMPARE(f.runtime.checkStarts, (QList<qint64>{0, 6000, 6300}));

        f.runtime.answers = {ip(kAllowed)};
        auto third = f.start();
        QVERIFY(f.finish(third));
        QCOMPARE(*third->value, true);
        // A new check starts without a reason, so the http_timeout of the earlier one does not
        // stick to a pass.
        QCOMPARE(f.state.lastReason, std::nullopt);
    }

    // An exception from isRunning reaches the caller, unlike one from an exit-address call, which
    // becomes http_error. The flag must still be freed and the total time logged, or each later
    // check would be refused.
    void failingRuntimeEscapesAfterCleanUp() {
        Fixture f;
        f.runtime.isRunningThrows = true;
        auto result = f.start();
        QVERIFY(f.finish(result));
        QVERIFY(result->error);
        QVERIFY(!f.state.inFlight);
        QCOMPARE(
            ConsoleLines::containing(QStringLiteral("perf health_check_ms=0 endpoint=primary/vless")).size(),
            1);
        f.runtime.isRunningThrows = false;
        f.runtime.answers = {ip(kAllowed)};
        auto next = f.start();
        QVERIFY(f.finish(next));
        QCOMPARE(*next->value, true);
    }

    // Compares the whole list, so the order and number of the lines are fixed as well as their
    // wording. The empty first answer causes the retry, and 300 + 300 gives the 600 ms in the last
    // line.
    void linesOfAPassedCheck() {
        Fixture f;
        f.runtime.answers = {body(QString()), ip(kAllowed)};
        auto result = f.start();
        QVERIFY(f.finish(result));
        const QString allowed = QStringLiteral("[203.0.113.7]");
        QCOMPARE(engineLines(),
                 (QStringList{
                     "TAVRIN_HEALTH health-check started endpoint=primary/vless state=connected",
                     "TAVRIN_TELEMETRY health.probe.started",
                     "TAVRIN_STATE native isRunning result=true",
                     "TAVRIN_HEALTH check mode=proxy_outbound",
                     "TAVRIN_TELEMETRY perf native_health_probe_ms=300 url=primary.echo.test",
                     "TAVRIN_IPIFY native/proxy response status=200 body= allowed=" + allowed,
                     "TAVRIN_HEALTH returned public IP=- allowed VPN IPs=" + allowed + " health-check failed",
                     "TAVRIN_TELEMETRY health.probe.retry",
                     "TAVRIN_HEALTH check mode=proxy_outbound",
                     "TAVRIN_TELEMETRY perf native_health_probe_ms=300 url=primary.echo.test",
                     "TAVRIN_IPIFY native/proxy response status=200 body=203.0.113.7 allowed=" + allowed,
                     "TAVRIN_HEALTH returned public IP=203.0.113.7 allowed VPN IPs=" + allowed +
                         " health-check passed",
                     "TAVRIN_HEALTH health-check passed allowed=" + allowed,
                     "TAVRIN_TELEMETRY health.probe.passed",
                     "TAVRIN_TELEMETRY perf health_check_ms=600 endpoint=primary/vless reason=-",
                 }));
    }

    // Takes all three calls through different failures: a timeout, an error word and a wrong
    // address. The call given up at the limit gets no native_health_probe_ms line, while the other
    // two do. The total is 6000 + 300 + 300 = 6600 ms.
    void linesOfAFailedCheck() {
        Fixture f;
        f.runtime.answers = {late(), errorWord("native_proxy_timeout"), ip(kWrong)};
        auto result = f.start();
        QVERIFY(f.finish(result));
        const QString allowed = QStringLiteral("[203.0.113.7]");
        QCOMPARE(
            engineLines(),
            (QStringList{
                "TAVRIN_HEALTH health-check started endpoint=primary/vless state=connected",
                "TAVRIN_TELEMETRY health.probe.started",
                "TAVRIN_STATE native isRunning result=true",
                "TAVRIN_HEALTH check mode=proxy_outbound",
                "TAVRIN_TELEMETRY health.probe.timeout",
                "TAVRIN_HEALTH health-check failed reason=http_timeout secondary=false allowed=" + allowed,
                "TAVRIN_HEALTH returned public IP=- allowed VPN IPs=" + allowed + " health-check failed",
                "TAVRIN_TELEMETRY health.probe.retry",
                "TAVRIN_HEALTH check mode=proxy_outbound",
                "TAVRIN_TELEMETRY perf native_health_probe_ms=300 url=primary.echo.test",
                "TAVRIN_TELEMETRY health.probe.timeout",
                "TAVRIN_IPIFY native/proxy request failed error=native_proxy_timeout allowed=" + allowed,
                "TAVRIN_HEALTH returned public IP=- allowed VPN IPs=" + allowed + " health-check failed",
                "TAVRIN_TELEMETRY health.probe.secondary",
                "TAVRIN_HEALTH check mode=proxy_outbound",
                "TAVRIN_TELEMETRY perf native_health_probe_ms=300 url=secondary.echo.test",
                "TAVRIN_IPIFY native/proxy response status=200 body=198.51.100.1 allowed=" + allowed,
                "TAVRIN_HEALTH returned public IP=198.51.100.1 allowed VPN IPs=" + allowed +
                    " health-check failed",
                "TAVRIN_HEALTH health-check failed reason=unexpected_public_ip actual=198.51.100.1 allowed=" +
                    allowed,
                "TAVRIN_TELEMETRY health.probe.failed reason=unexpected_public_ip",
                "TAVRIN_TELEMETRY perf health_check_ms=6600 endpoint=primary/vless" +
                    QStringLiteral(" reason=unexpected_public_ip"),
            }));
    }

    // Covers how a body is made fit for one log line: runs of white space shrink to one blank, the
    // ends are trimmed, and anything past 160 characters becomes three dots.
    void responseBodyInTheLog_data() {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<QString>("line");
        const QString x160(160, QLatin1Char('x'));
        QTest::newRow("white space runs become one blank")
            << body(QStringLiteral("\t203.0.113.9 \n\n  extra  ")) << "status=200 body=203.0.113.9 extra";
        QTest::newRow("160 characters are kept") << body(x160) << "status=200 body=" + x160;
        // 162 characters go in; the first 160 come out, followed by the dots.
        QTest::newRow("longer is cut")
            << body(x160 + QStringLiteral("yy")) << "status=200 body=" + x160 + "...";
        // A missing status is written as a dash, a missing body as nothing.
        QTest::newRow("no status, no body") << Answer{300ms, {}} << "status=- body=";
    }
    void responseBodyInTheLog() {
        QFETCH(Answer, answer);
        QFETCH(QString, line);
        Fixture f;
        f.runtime.answers = {answer};
        // The answer comes at 300 ms and uses up the budget exactly, so there is no second call
        // and exactly one TAVRIN_IPIFY line to compare.
        auto result = f.start(300ms);
        QVERIFY(f.finish(result));
        QCOMPARE(ConsoleLines::containing(QStringLiteral("TAVRIN_IPIFY")),
                 QStringList{"TAVRIN_IPIFY native/proxy response " + line + " allowed=[203.0.113.7]"});
    }

    // The rows fix the order of the sources: the endpoint's expected exit if not blank, then the
    // profile's list if not empty, then the built-in addresses. The first source that has
    // something is used alone; the lists are not merged.
    void allowedExitAddresses_data() {
        QTest::addColumn<bool>("withEndpoint");
        QTest::addColumn<QString>("expected"); // "<none>": absent
        QTest::addColumn<bool>("withProfile");
        QTest::addColumn<QStringList>("profileList"); // empty with "<none>" first: absent
        QTest::addColumn<QStringList>("allowed");
        const QStringList profileList{"203.0.113.20", "203.0.113.21"};
        const QStringList builtIn = ExitPolicy::builtInAddresses();
        QTest::newRow("expected exit, trimmed")
            << true << " 203.0.113.9 " << true << profileList << QStringList{"203.0.113.9"};
        QTest::newRow("blank expected exit: the profile's")
            << true << "  " << true << profileList << profileList;
        QTest::newRow("no expected exit: the profile's")
            << true << "<none>" << true << profileList << profileList;
        QTest::newRow("no endpoint: the profile's")
            << false << "<none>" << true << profileList << profileList;
        QTest::newRow("empty profile list: built in") << true << "<none>" << true << QStringList{} << builtIn;
        QTest::newRow("profile without a list: built in")
            << true << "<none>" << true << QStringList{"<none>"} << builtIn;
        QTest::newRow("nothing: built in") << false << "<none>" << false << QStringList{} << builtIn;
    }
    void allowedExitAddresses() {
        QFETCH(bool, withEndpoint);
        QFETCH(QString, expected);
        QFETCH(bool, withProfile);
        QFETCH(QStringList, profileList);
        QFETCH(QStringList, allowed);
        VpnEndpoint::Fields ef;
        ef.id = QStringLiteral("primary");
        ef.protocol = QStringLiteral("vless");
        if (expected != QLatin1String("<none>"))
            ef.expectedExitIp = expected;
        const VpnEndpoint endpoint(ef);
        VpnProfile::Fields pf;
        // The rows without an expected exit want the profile's list or the built-in one, so the
        // host in this link must not be taken for an allowed exit.
        pf.vlessLink = QStringLiteral("vless://x@203.0.113.9:443");
        // value(0) gives an empty string for an empty list instead of failing, so an empty list is
        // still assigned here and stays distinct from an absent one.
        if (profileList.value(0) != QLatin1String("<none>"))
            pf.allowedExitIps = profileList;
        const VpnProfile profile(pf);
        QCOMPARE(allowedExitIpsForHealthCheck(withEndpoint ? &endpoint : nullptr,
                                              withProfile ? &profile : nullptr),
                 allowed);
    }

    // Only true, true, false gets the short budget; changing any one of the three brings back the
    // full 14 seconds.
    void budgets() {
        Fixture f;
        QCOMPARE(f.check.budgetFor(true, true, false), ReadinessCheck::kRepeatedPathBudget);
        QCOMPARE(f.check.budgetFor(true, true, true), Millis(14s));
        QCOMPARE(f.check.budgetFor(true, false, false), Millis(14s));
        QCOMPARE(f.check.budgetFor(false, true, false), Millis(14s));
        QCOMPARE(ReadinessCheck::kRepeatedPathBudget, Millis(3s));
        // The tables above rest on these defaults: one call, one retry and the secondary make at
        // most three calls. Changing a value here means working out their times again.
        const HealthProbePolicy policy;
        QCOMPARE(policy.probeTimeout, Millis(6s));
        QCOMPARE(policy.primaryRetries, 1);
        QVERIFY(policy.secondaryProbe);
        QCOMPARE(policy.budget, Millis(14s));
    }

    // The two words tell that a check was refused or dropped, so they say nothing about the
    // connection. A real failure word or no word at all must not be counted among them.
    void probeStateWords() {
        QVERIFY(isProbeStateNotOutcome(QStringLiteral("probe_in_flight")));
        QVERIFY(isProbeStateNotOutcome(QStringLiteral("stale_probe")));
        QVERIFY(!isProbeStateNotOutcome(QStringLiteral("http_timeout")));
        QVERIFY(!isProbeStateNotOutcome(std::nullopt));
        QCOMPARE(formatAddressList({"203.0.113.1", "203.0.113.2"}),
                 QStringLiteral("[203.0.113.1, 203.0.113.2]"));
    }

private:
    std::unique_ptr<ConsoleLines> _console;
};

// Runs with a core application only; the tests need an event loop but no display.
QTEST_GUILESS_MAIN(ReadinessCheckTest)
#include "test_readiness_check.moc"
