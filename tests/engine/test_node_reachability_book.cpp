/*
 * Drives a book of node reachability and circuit breakers through virtual time and checks its
 * states, return values and log lines. A Fixture, built anew before each test row, joins a
 * settable wall clock, a chosen jitter draw and a line collector to one book. Breaker pauses must
 * follow elapsed time, but probe marks and the manual gate the wall clock, so the two can be moved
 * apart. The book is handed a clock and no timer, so what falls due shows at the next call.
 * Scenario tables carry the breaker's life cycle; other tests take single rules.
 */
#include "engine/node_reachability_book.h"

#include "base/app_data.h"
#include "services/diagnostic_log.h"
#include "services/preference_store.h"
#include "support/await_task.h"
#include "support/console_lines.h"
#include "support/virtual_time.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>
#include <vector>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// Has to stand before kFourNodes, which copies it: globals with constructors in one file are built
// in the order they are defined. The last part of an address becomes its label, so these four
// nodes read L1 to L4 in the lines.
const QString kNode = QStringLiteral("198.51.100.1");
const QStringList kFourNodes = {kNode, QStringLiteral("198.51.100.2"), QStringLiteral("198.51.100.3"),
                                QStringLiteral("198.51.100.4")};

// Virtual time whose wall clock can be set back on its own, as a user or a time sync can do.
class ShiftedClock final : public Clock {
public:
    // Keeps a reference, so the VirtualTime must outlive the clock.
    explicit ShiftedClock(const VirtualTime& time) : _time(time) {}
    Millis monotonic() const override { return _time.monotonic(); }
    QDateTime now() const override { return _time.now().addMSecs(_shift); }
    // Shifts add up over calls. A negative value sets the wall clock back, while monotonic() goes
    // on as if nothing had happened.
    void shiftWall(qint64 ms) { _shift += ms; }

private:
    const VirtualTime& _time;
    qint64 _shift = 0;
};

// A book on "wifi" whose jitter draw is chosen by the test and whose lines are collected.
struct Fixture {
    // The order of these members matters: clock binds to time and book is built from clock, and
    // members are built in the order they are declared.
    VirtualTime time;
    ShiftedClock clock{time};
    bool longestJitter = true;
    // The flag is read at each draw, so a test can still change it after the fixture is built. The
    // draw comes on top of half the pause: at step 1 that is 20 s plus 0 or plus 20 s.
    NodeReachabilityBook book{clock, [this](std::int64_t upTo) { return longestJitter ? upTo : 0; }};
    QStringList lines;

    Fixture() {
        book.setNodeLabel(
            [](const QString& node) { return QStringLiteral("L") + node.section(QLatin1Char('.'), 3); });
        book.setLog([this](const QString& text) { lines << text; });
        book.setNetwork(QStringLiteral("wifi"));
    }
    // Hands over the lines so far and leaves the list empty, so the next check sees only what was
    // written after this one.
    QStringList takeLines() { return std::exchange(lines, {}); }
    // Lists all four nodes, which leaves room for two open breakers before the cap on open
    // breakers steps in. Tests that are not about the cap can therefore fail one or two nodes
    // freely.
    NodeBreakerOutcome fail(const QString& node = kNode, bool tcpOnly = false) {
        return book.recordConnectFailed(node, QStringLiteral("tls,timeout"), kFourNodes, tcpOnly);
    }
};

enum class Op { fail, failTcpOnly, wait, connect, tap, setWallBack };

// One step of a breaker scenario on kNode, with what it must leave behind.
struct Step {
    // The defaults are expectations too: no "by" means the breaker must not be half-open, and no
    // lines means the step must write nothing. Only an empty result is left unchecked.
    Op op;
    Millis wait{0};
    NodeBreakerState state;
    std::optional<NodeBreakerHalfOpenBy> by = std::nullopt;
    QStringList lines = {};
    std::optional<int> result = std::nullopt; // the outcome of a failure, the answer of a tap
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

constexpr auto kClosed = NodeBreakerState::closed;
constexpr auto kOpen = NodeBreakerState::open;
constexpr auto kHalfOpen = NodeBreakerState::halfOpen;
constexpr auto kByProbe = NodeBreakerHalfOpenBy::probe;
constexpr auto kByManual = NodeBreakerHalfOpenBy::manual;
constexpr int outcome(NodeBreakerOutcome o) {
    return int(o);
}

// The line of a first failure with the longest jitter: half of 40 s plus a draw of 20 s makes
// +40s. A reopening has another word and no cause.
const QString kOpened = QStringLiteral("breaker=open node=L1 step=1 until=+40s cause=tls,timeout");

// The jitter draw gives the whole pause, so an open breaker lasts exactly 40 s per step.
const std::vector<Scenario>& scenarios() {
    // Each pause counts from the moment the breaker opens or reopens: failing at 0 s and again at
    // 40 s keeps it open until 120 s. In the tcp-only row with a 3600 s wait, the second pause
    // starts when the book is next asked, so the node stays out until 3680 s and not until 120 s.
    // The vector is static because callers keep references into it while they walk the steps.
    static const std::vector<Scenario> all = {
        {"opens, turns half-open by probe after its pause, closes on a connection",
         {{Op::fail, 0ms, kOpen, {}, {kOpened}, outcome(NodeBreakerOutcome::opened)},
          {Op::wait, 39999ms, kOpen},
          {Op::wait, 1ms, kHalfOpen, kByProbe},
          {Op::connect, 0ms, kClosed, {}, {QStringLiteral("breaker=closed node=L1 after=probe")}},
          {Op::wait, 3600s, kClosed}}},
        {"a failed probe reopens one step longer each time",
         {{Op::fail, 0ms, kOpen, {}, {kOpened}},
          {Op::wait, 40s, kHalfOpen, kByProbe},
          {Op::fail,
           0ms,
           kOpen,
           {},
           {QStringLiteral("breaker=reopen node=L1 step=2 until=+80s")},
           outcome(NodeBreakerOutcome::reopened)},
          {Op::wait, 79999ms, kOpen},
          {Op::wait, 1ms, kHalfOpen, kByProbe},
          {Op::fail,
           0ms,
           kOpen,
           {},
           {QStringLiteral("breaker=reopen node=L1 step=3 until=+120s")},
           outcome(NodeBreakerOutcome::reopened)}}},
        {"a failure while open changes nothing",
         {{Op::fail, 0ms, kOpen, {}, {kOpened}},
          {Op::wait, 30s, kOpen},
          {Op::fail, 0ms, kOpen, {}, {}, outcome(NodeBreakerOutcome::none)},
          {Op::wait, 10s, kHalfOpen, kByProbe}}},
        {"a tcp-only node sits out a second pause before its probe",
         {{Op::failTcpOnly, 0ms, kOpen, {}, {kOpened}, outcome(NodeBreakerOutcome::opened)},
          {Op::wait, 40s, kOpen, {}, {QStringLiteral("breaker=reopen node=L1 step=2 until=+80s")}},
          {Op::wait, 79999ms, kOpen},
          {Op::wait, 1ms, kHalfOpen, kByProbe},
          {Op::fail, 0ms, kOpen, {}, {QStringLiteral("breaker=reopen node=L1 step=3 until=+120s")}},
          {Op::wait, 120s, kHalfOpen, kByProbe}}},
        {"a tcp-only node looked at long after both pauses still sits out the second",
         {{Op::failTcpOnly, 0ms, kOpen, {}, {kOpened}},
          {Op::wait, 3600s, kOpen, {}, {QStringLiteral("breaker=reopen node=L1 step=2 until=+80s")}},
          {Op::wait, 80s, kHalfOpen, kByProbe}}},
        {"a manual tap lets the next attempt probe, and its success says so",
         {{Op::fail, 0ms, kOpen, {}, {kOpened}},
          {Op::tap, 0ms, kHalfOpen, kByManual, {}, 1},
          {Op::connect, 0ms, kClosed, {}, {QStringLiteral("breaker=closed node=L1 after=manual")}}}},
        {"a manual tap on a probe-due breaker takes it over without a change to report",
         {{Op::fail, 0ms, kOpen, {}, {kOpened}},
          {Op::wait, 40s, kHalfOpen, kByProbe},
          {Op::tap, 0ms, kHalfOpen, kByManual, {}, 0},
          {Op::fail, 0ms, kOpen, {}, {QStringLiteral("breaker=reopen node=L1 step=2 until=+80s")}},
          {Op::wait, 80s, kHalfOpen, kByProbe}}},
        {"a connection closes an open breaker too",
         {{Op::fail, 0ms, kOpen, {}, {kOpened}},
          {Op::connect, 0ms, kClosed, {}, {QStringLiteral("breaker=closed node=L1 after=probe")}},
          {Op::fail, 0ms, kOpen, {}, {kOpened}, outcome(NodeBreakerOutcome::opened)}}},
        {"a connection without a breaker writes no line", {{Op::connect, 0ms, kClosed, {}, {}}}},
        {"a tap with nothing to clear answers false", {{Op::tap, 0ms, kClosed, {}, {}, 0}}},
        {"a wall clock set back does not lengthen the pause",
         {{Op::fail, 0ms, kOpen, {}, {kOpened}},
          {Op::setWallBack, 0ms, kOpen},
          {Op::wait, 40s, kHalfOpen, kByProbe}}},
    };
    return all;
}

} // namespace

// QTest runs the private slots as tests, and a slot ending in _data fills the rows for the slot of
// the same name without that ending.
class NodeReachabilityBookTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Fixture> _f;

private slots:
    // QTest calls this before each test and again before each data row, so no mark, breaker, clock
    // shift or line passes from one row to the next.
    void init() { _f = std::make_unique<Fixture>(); }

    void breakerLifecycle_data() {
        QTest::addColumn<int>("scenario");
        // A row carries only the index of its scenario; the test looks the steps up again, and the
        // scenario's name serves as the row's name.
        for (int i = 0; i < int(scenarios().size()); ++i)
            QTest::newRow(scenarios()[std::size_t(i)].name) << i;
    }
    void breakerLifecycle() {
        QFETCH(int, scenario);
        NodeReachabilityBook& book = _f->book;
        int index = 0;
        for (const Step& step : scenarios()[std::size_t(scenario)].steps) {
            // Counted from 1 and put in each failure message, since one loop checks all the steps
            // and the line of the failed check would not tell which step it was.
            const QByteArray where = "step " + QByteArray::number(++index);
            // Stays empty for steps that return nothing. If a table expects a result from a wait
            // or a connection, the comparison below fails instead of passing unseen.
            std::optional<int> result;
            switch (step.op) {
            case Op::fail:
            case Op::failTcpOnly:
                result = int(_f->fail(kNode, step.op == Op::failTcpOnly));
                break;
            case Op::wait:
                _f->time.advance(step.wait);
                break;
            case Op::connect:
                book.recordConnected(kNode);
                break;
            case Op::tap:
                result = int(book.forgetUnreachable(kNode));
                break;
            case Op::setWallBack:
                // One hour back on the wall clock alone. A pause measured by wall time would then
                // last an hour and 40 s, and the following 40 s wait would find the breaker still
                // open.
                _f->clock.shiftWall(-3600 * 1000);
                break;
            }
            QVERIFY2(book.breakerStateOf(kNode) == step.state, where);
            QVERIFY2(book.breakerHalfOpenBy(kNode) == step.by, where);
            // Half-open counts as not open here and as not unreachable, which is what lets the
            // next attempt go to the node. These scenarios record no failed probe, so the breaker
            // alone decides both answers.
            QVERIFY2(book.isBreakerOpen(kNode) == (step.state == kOpen), where);
            QVERIFY2(book.isUnreachable(kNode) == (step.state == kOpen), where);
            if (step.result)
                QVERIFY2(result == step.result, where);
            // Taken after the state has been read, because reading is what moves an overdue
            // tcp-only breaker to its second pause and writes the reopen line. Taken earlier, that
            // line would turn up in the following step.
            const QStringList lines = _f->takeLines();
            QVERIFY2(lines == step.lines, where + ": " + lines.join(QLatin1String(" | ")).toUtf8());
        }
    }

    // The breaker lasts between half its pause and the whole of it; the pause grows by 40 s a step up
    // to 300 s.
    void pauseAndJitter_data() {
        // The whole pause is 40 s times the step, at most 300 s: step 7 gives 280 s, step 8 would
        // give 320 s and is held at 300 s. The shortest rows are half of that, so 150 s from step
        // 8 on.
        QTest::addColumn<int>("step");
        QTest::addColumn<bool>("longest");
        QTest::addColumn<int>("openSeconds");
        QTest::newRow("step 1, shortest") << 1 << false << 20;
        QTest::newRow("step 1, longest") << 1 << true << 40;
        QTest::newRow("step 7, longest") << 7 << true << 280;
        QTest::newRow("step 8, shortest") << 8 << false << 150;
        QTest::newRow("step 8, longest") << 8 << true << 300;
        QTest::newRow("step 20, shortest") << 20 << false << 150;
        QTest::newRow("step 20, longest") << 20 << true << 300;
    }
    void pauseAndJitter() {
        QFETCH(int, step);
        QFETCH(bool, longest);
        QFETCH(int, openSeconds);
        _f->longestJitter = longest;
        _f->fail();
        // The first failure opened step 1 and each round adds one. A wait of 300 s is as long as
        // the longest pause, so the breaker is half-open by then and the failure reopens it; after
        // a shorter wait it could still be open and stay at its step.
        for (int s = 2; s <= step; ++s) {
            _f->time.advance(300s);
            QCOMPARE(_f->fail(), NodeBreakerOutcome::reopened);
        }
        // Cuts the number out of the last line: from "until=+40s cause=tls,timeout" the text after
        // the mark is "40s cause=...", and the part before the first "s" is "40".
        QCOMPARE(_f->lines.last().section(QStringLiteral("until=+"), 1).section(QLatin1Char('s'), 0, 0),
                 QString::number(openSeconds));
        // The printed length must also be the real one: still open a millisecond before its end,
        // half-open exactly at it.
        _f->time.advance(Millis(openSeconds * 1000 - 1));
        QVERIFY(_f->book.isBreakerOpen(kNode));
        _f->time.advance(1ms);
        QCOMPARE(_f->book.breakerStateOf(kNode), kHalfOpen);
    }

    // Steps below 1 count as step 1. A million steps of 40,000 ms would be 40,000,000,000 ms, more
    // than a 32-bit int holds, and must still come out as 300 s.
    void pauseFormula() {
        QCOMPARE(NodeReachabilityBook::breakerPause(-3), Millis(40s));
        QCOMPARE(NodeReachabilityBook::breakerPause(0), Millis(40s));
        QCOMPARE(NodeReachabilityBook::breakerPause(2), Millis(80s));
        QCOMPARE(NodeReachabilityBook::breakerPause(8), Millis(300s));
        QCOMPARE(NodeReachabilityBook::breakerPause(1000000), Millis(300s));
    }

    // Never more than half of the listed nodes out of rotation.
    void ejectionCap_data() {
        // The node about to open is counted with those already open: with three nodes and one open
        // it would be two of three, more than half, so it is skipped; with four nodes two is
        // exactly half and passes.
        QTest::addColumn<int>("nodeCount");
        QTest::addColumn<int>("alreadyOpen");
        QTest::addColumn<int>("expected");
        QTest::newRow("one node never opens") << 1 << 0 << outcome(NodeBreakerOutcome::skipped);
        QTest::newRow("two nodes, first opens") << 2 << 0 << outcome(NodeBreakerOutcome::opened);
        QTest::newRow("two nodes, second skipped") << 2 << 1 << outcome(NodeBreakerOutcome::skipped);
        QTest::newRow("three nodes, second skipped") << 3 << 1 << outcome(NodeBreakerOutcome::skipped);
        QTest::newRow("four nodes, second opens") << 4 << 1 << outcome(NodeBreakerOutcome::opened);
        QTest::newRow("four nodes, third skipped") << 4 << 2 << outcome(NodeBreakerOutcome::skipped);
    }
    void ejectionCap() {
        QFETCH(int, nodeCount);
        QFETCH(int, alreadyOpen);
        QFETCH(int, expected);
        const QStringList nodes = kFourNodes.mid(0, nodeCount);
        // Starts at index 1 so that kNode, the first in the list, stays closed for the failure
        // under test. This needs alreadyOpen to be smaller than nodeCount.
        for (int i = 1; i <= alreadyOpen; ++i)
            QCOMPARE(_f->book.recordConnectFailed(nodes[i], QStringLiteral("x"), nodes, false),
                     NodeBreakerOutcome::opened);
        _f->takeLines();
        QCOMPARE(int(_f->book.recordConnectFailed(kNode, QStringLiteral("x"), nodes, false)), expected);
        QCOMPARE(_f->book.isBreakerOpen(kNode), expected == outcome(NodeBreakerOutcome::opened));
        if (expected == outcome(NodeBreakerOutcome::skipped))
            QCOMPARE(_f->lines, QStringList{QStringLiteral("breaker=skipped node=L1 reason=ejection_cap")});
        // Panic begins above half and the cap stops at half, so failures recorded against one
        // unchanged list cannot bring that list to panic.
        QVERIFY(!_f->book.breakerPanic(nodes));
    }

    // With two nodes listed, one open breaker is the limit, so even a repeated failure of the open
    // node is skipped. With four listed the same repeat passes the cap and gives none, as the
    // scenario of a failure while open shows.
    void capCountsOnlyLiveOpenBreakers() {
        const QStringList two = kFourNodes.mid(0, 2);
        QCOMPARE(_f->book.recordConnectFailed(two[1], QString(), two, false), NodeBreakerOutcome::opened);
        // The node's own open breaker counts: the cap is checked before anything else.
        QCOMPARE(_f->book.recordConnectFailed(two[1], QString(), two, false), NodeBreakerOutcome::skipped);
        // Once it expires, it no longer holds the other node in.
        _f->time.advance(40s);
        QCOMPARE(_f->book.recordConnectFailed(kNode, QString(), two, false), NodeBreakerOutcome::opened);
    }

    void panic_data() {
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<int>("openCount");
        QTest::addColumn<bool>("panic");
        QTest::newRow("two of four open") << kFourNodes << 2 << false;
        QTest::newRow("two of three open") << kFourNodes.mid(0, 3) << 2 << true;
        QTest::newRow("one of one open") << kFourNodes.mid(1, 1) << 1 << true;
        QTest::newRow("unlisted breakers do not count") << kFourNodes.mid(2, 2) << 0 << false;
        QTest::newRow("empty list") << QStringList() << 0 << false;
    }
    void panic() {
        QFETCH(QStringList, listed);
        QFETCH(int, openCount);
        QFETCH(bool, panic);
        // Both breakers open against the full list of four. The rows then ask about other lists,
        // as when the profile has changed since: two open out of three listed is more than half
        // and means panic, two out of four is not.
        _f->fail(kFourNodes[0]);
        _f->fail(kFourNodes[1]);
        QCOMPARE(_f->book.openBreakerCount(listed), openCount);
        QCOMPARE(_f->book.breakerPanic(listed), panic);
    }

    // A mark counts for 30 minutes, both ends included; one from the future does not count.
    void markLifetime_data() {
        QTest::addColumn<bool>("ok");
        QTest::addColumn<qint64>("ageMs");
        QTest::addColumn<NodeReachability>("expected");
        QTest::newRow("fresh reachable") << true << qint64(0) << NodeReachability::reachable;
        QTest::newRow("fresh unreachable") << false << qint64(0) << NodeReachability::unreachable;
        QTest::newRow("exactly 30 minutes") << false << qint64(1800000) << NodeReachability::unreachable;
        QTest::newRow("a millisecond older") << false << qint64(1800001) << NodeReachability::unknown;
        QTest::newRow("from the future") << false << qint64(-1) << NodeReachability::unknown;
    }
    void markLifetime() {
        QFETCH(bool, ok);
        QFETCH(qint64, ageMs);
        QFETCH(NodeReachability, expected);
        _f->book.recordProbe(kNode, ok);
        // Time that moves forward takes both clocks along. A mark from the future needs the wall
        // clock alone set back, here by 1 ms, because elapsed time cannot run backwards.
        if (ageMs >= 0)
            _f->time.advance(Millis(ageMs));
        else
            _f->clock.shiftWall(ageMs);
        QCOMPARE(_f->book.stateOf(kNode), expected);
        QCOMPARE(_f->book.isPingUnreachable(kNode), expected == NodeReachability::unreachable);
        // Probe marks are silent: only breakers write lines.
        QVERIFY(_f->lines.isEmpty());
    }

    // An open breaker reads unreachable whatever the mark; once it expires the mark speaks again.
    void stateCombinesBreakerAndMark_data() {
        QTest::addColumn<std::optional<bool>>("probe");
        QTest::addColumn<bool>("expired");
        QTest::addColumn<NodeReachability>("state");
        const std::optional<bool> none;
        QTest::newRow("open over reachable")
            << std::optional<bool>(true) << false << NodeReachability::unreachable;
        QTest::newRow("open, no mark") << none << false << NodeReachability::unreachable;
        QTest::newRow("expired, no mark") << none << true << NodeReachability::unknown;
        QTest::newRow("expired, reachable")
            << std::optional<bool>(true) << true << NodeReachability::reachable;
        QTest::newRow("expired, unreachable")
            << std::optional<bool>(false) << true << NodeReachability::unreachable;
    }
    void stateCombinesBreakerAndMark() {
        QFETCH(std::optional<bool>, probe);
        QFETCH(bool, expired);
        QFETCH(NodeReachability, state);
        _f->fail();
        // The wait comes before the probe, so the mark is fresh when the state is read and cannot
        // be the part that has expired.
        if (expired)
            _f->time.advance(40s);
        if (probe)
            _f->book.recordProbe(kNode, *probe);
        QCOMPARE(_f->book.stateOf(kNode), state);
        // The ping answer looks at the mark alone. With an open breaker over a reachable mark the
        // state is unreachable while this stays false.
        QCOMPARE(_f->book.isPingUnreachable(kNode), probe == std::optional<bool>(false));
    }

    void tapClearsAnUnreachableMark_data() {
        QTest::addColumn<bool>("probeOk");
        QTest::addColumn<bool>("cleared");
        QTest::addColumn<NodeReachability>("after");
        QTest::newRow("unreachable mark goes") << false << true << NodeReachability::unknown;
        QTest::newRow("reachable mark stays") << true << false << NodeReachability::reachable;
    }
    void tapClearsAnUnreachableMark() {
        QFETCH(bool, probeOk);
        QFETCH(bool, cleared);
        QFETCH(NodeReachability, after);
        _f->book.recordProbe(kNode, probeOk);
        // The answer tells whether the tap changed something: removing an unreachable mark gives
        // true, while a reachable mark is kept and gives false.
        QCOMPARE(_f->book.forgetUnreachable(kNode), cleared);
        QCOMPARE(_f->book.stateOf(kNode), after);
        QCOMPARE(_f->book.breakerStateOf(kNode), kClosed);
    }

    void eachNetworkHasItsOwnBook() {
        NodeReachabilityBook& book = _f->book;
        book.recordProbe(kNode, false);
        _f->fail(kFourNodes[1]);

        // Changing the network switches to another set of marks and breakers and leaves the old
        // set in place. No time passes in this test, so the wifi breaker must still be open on the
        // way back.
        book.setNetwork(QStringLiteral("cellular"));
        QCOMPARE(book.stateOf(kNode), NodeReachability::unknown);
        QCOMPARE(book.breakerStateOf(kFourNodes[1]), kClosed);
        QCOMPARE(book.openBreakerCount(kFourNodes), 0);
        book.recordProbe(kNode, true);
        book.recordConnected(kFourNodes[1]);
        // Only the wifi breaker's opening was written: the connection on cellular had no breaker to close.
        QCOMPARE(_f->takeLines(),
                 QStringList{QStringLiteral("breaker=open node=L2 step=1 until=+40s cause=tls,timeout")});

        book.setNetwork(QStringLiteral("wifi"));
        QCOMPARE(book.stateOf(kNode), NodeReachability::unreachable);
        QVERIFY(book.isBreakerOpen(kFourNodes[1]));
        book.setNetwork(QStringLiteral("cellular"));
        QCOMPARE(book.stateOf(kNode), NodeReachability::reachable);
        // A connection leaves a reachable mark as well as closing a breaker, and it does so only
        // in the book of the network it was made on.
        QCOMPARE(book.stateOf(kFourNodes[1]), NodeReachability::reachable);
    }

    void withoutNetworkOrNodeNothingIsRecorded() {
        NodeReachabilityBook& book = _f->book;
        _f->fail(kFourNodes[1]);
        _f->takeLines();
        // An empty name stands for no network. The calls below then change nothing and report none
        // or false, even for the node whose breaker is open on wifi.
        book.setNetwork(QString());
        book.recordProbe(kNode, false);
        book.recordConnected(kFourNodes[1]);
        QCOMPARE(_f->fail(), NodeBreakerOutcome::none);
        QVERIFY(!book.forgetUnreachable(kFourNodes[1]));
        for (const QString& node : kFourNodes) {
            QCOMPARE(book.stateOf(node), NodeReachability::unknown);
            QCOMPARE(book.breakerStateOf(node), kClosed);
        }
        QCOMPARE(book.openBreakerCount(kFourNodes), 0);
        QVERIFY(_f->lines.isEmpty());

        // The wifi book is as it was: no mark for the first node, the breaker still open.
        book.setNetwork(QStringLiteral("wifi"));
        QCOMPARE(book.stateOf(kNode), NodeReachability::unknown);
        QVERIFY(book.isBreakerOpen(kFourNodes[1]));

        // The network is back, so an empty node name is now the only reason for these calls to be
        // dropped.
        QCOMPARE(book.recordConnectFailed(QString(), QString(), kFourNodes, false), NodeBreakerOutcome::none);
        book.recordProbe(QString(), false);
        QCOMPARE(book.stateOf(QString()), NodeReachability::unknown);
        QVERIFY(_f->lines.isEmpty());
    }

    void manualFreshAcrossNetworks_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("kept");
        QTest::newRow("another network forgets it") << "wifi"
                                                    << "cellular" << false;
        QTest::newRow("the same network keeps it") << "wifi"
                                                   << "wifi" << true;
        QTest::newRow("losing the network keeps it") << "wifi"
                                                     << "" << true;
        QTest::newRow("finding a network keeps it") << ""
                                                    << "cellular" << true;
    }
    void manualFreshAcrossNetworks() {
        QFETCH(QString, from);
        QFETCH(QString, to);
        QFETCH(bool, kept);
        NodeReachabilityBook& book = _f->book;
        // The fixture starts on wifi, so this call may already be a change; the mark is set after
        // it and only the step to the second network is tested. The mark is lost only between two
        // different named networks, not when one side is empty.
        book.setNetwork(from);
        book.markManualFresh(kNode);
        book.setNetwork(to);
        QCOMPARE(book.isManualFresh(kNode), kept);
    }

    // There is room for one fresh node. An empty name does not displace it, clearing a different
    // node leaves it alone, and marking a second node replaces the first.
    void manualFresh() {
        NodeReachabilityBook& book = _f->book;
        book.markManualFresh(kNode);
        book.markManualFresh(QString());
        QVERIFY(book.isManualFresh(kNode));
        QVERIFY(!book.isManualFresh(QString()));
        book.clearManualFresh(kFourNodes[1]);
        QVERIFY(book.isManualFresh(kNode));
        book.markManualFresh(kFourNodes[1]);
        QVERIFY(!book.isManualFresh(kNode));
        book.clearManualFresh(kFourNodes[1]);
        QVERIFY(!book.manualFreshNode());
    }

    void manualGate_data() {
        // The gate holds a repeat back for 20 s and lets it through from exactly 20,000 ms on. A
        // record that lies in the future after the clock was set back does not block, or the user
        // could be locked out for as long as the shift.
        QTest::addColumn<qint64>("sinceMs");
        QTest::addColumn<bool>("tooSoon");
        QTest::newRow("at once") << qint64(0) << true;
        QTest::newRow("19.9 s later") << qint64(19900) << true;
        QTest::newRow("20 s later") << qint64(20000) << false;
        QTest::newRow("clock set back") << qint64(-1) << false;
    }
    void manualGate() {
        QFETCH(qint64, sinceMs);
        QFETCH(bool, tooSoon);
        ManualNodeAttemptGate gate(_f->clock);
        gate.record(kNode);
        // An empty name must not replace the node just recorded; otherwise the rows that expect
        // "too soon" would fail.
        gate.record(QString());
        if (sinceMs >= 0)
            _f->time.advance(Millis(sinceMs));
        else
            _f->clock.shiftWall(sinceMs);
        QCOMPARE(gate.tooSoon(kNode), tooSoon);
        QVERIFY(!gate.tooSoon(kFourNodes[1]));
        QVERIFY(!gate.tooSoon(QString()));
    }

    void labelsWithoutTheEngine() {
        NodeReachabilityBook book(_f->clock);
        QStringList lines;
        book.setLog([&](const QString& text) { lines << text; });
        book.setNetwork(QStringLiteral("wifi"));
        // With a single listed node the cap skips the breaker, so the line holds no pause, and
        // this book's own jitter, which the test does not set, cannot change the text. With no
        // label function given, the node is written as "n?".
        book.recordConnectFailed(kNode, QStringLiteral("x"), {kNode}, false);
        QCOMPARE(lines, QStringList{QStringLiteral("breaker=skipped node=n? reason=ejection_cap")});

        auto endpoint = [](const char* ip, std::int64_t priority, const char* location) {
            VpnEndpoint::Fields f;
            f.id = QLatin1String(ip);
            f.serverIp = QLatin1String(ip);
            f.priority = priority;
            f.location = QLatin1String(location);
            f.protocol = QStringLiteral("vless");
            return VpnEndpoint(std::move(f));
        };
        // The numbers do not follow the order given here: Riga comes first in the list and is
        // still n2. The "%2" in the other location must come through as it is, since QString::arg
        // would take it for a place marker.
        const auto catalog = ServerCatalog::fromEndpoints(
            {endpoint("198.51.100.7", 5, "Riga"), endpoint("198.51.100.1", 1, "%2 Oslo")});
        QCOMPARE(NodeReachabilityBook::catalogLabel(catalog, QStringLiteral("198.51.100.7")),
                 QStringLiteral("n2/Riga"));
        QCOMPARE(NodeReachabilityBook::catalogLabel(catalog, kNode), QStringLiteral("n1/%2 Oslo"));
        QCOMPARE(NodeReachabilityBook::catalogLabel(catalog, QStringLiteral("203.0.113.1")),
                 QStringLiteral("n?"));
        QCOMPARE(NodeReachabilityBook::catalogLabel(catalog, std::nullopt), QStringLiteral("-"));
    }

    void diagnosticSinkWritesANodeEventAndAConsoleLine() {
        QTemporaryDir dir;
        DiagnosticLog::resetForTests(_f->time);
        setAppDataDirectory(dir.path());
        PreferenceStore::useDirectory(dir.path());
        resultOf(DiagnosticLog::init());
        ConsoleLines console;
        ConsoleLines::clear();

        // Replaces the fixture's collector, so the line goes to the log and the console and no
        // longer to _f->lines.
        _f->book.setLog(&NodeReachabilityBook::logToDiagnostics);
        _f->fail();
        QCOMPARE(ConsoleLines::containing(QStringLiteral("TAVRIN_NODE")),
                 QStringList{QStringLiteral("TAVRIN_NODE ") + kOpened});
        const QString events = resultOf(DiagnosticLog::readEvents());
        // Only the end of the text is compared, so whatever the log writes in front of the tag
        // does not matter, but the breaker's line must be the last event.
        QVERIFY2(events.endsWith(QStringLiteral(" [node] ") + kOpened), qPrintable(events));
        // Done while the temporary directory still exists, as QTemporaryDir removes it when the
        // function returns. The reset and the empty path keep later tests from writing there.
        resultOf(DiagnosticLog::flush());
        DiagnosticLog::resetForTests(_f->time);
        setAppDataDirectory(QString());
    }
};

// No test here needs a window, so a main without a GUI is enough. The class with Q_OBJECT is
// defined in this .cpp, which is why the moc output has to be included below it.
QTEST_GUILESS_MAIN(NodeReachabilityBookTest)
#include "test_node_reachability_book.moc"
