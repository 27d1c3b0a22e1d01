/*
 * Checks time limits on coroutine tasks, and the reporting of failures in detached ones, mainly
 * against a simulated clock that moves only when a test advances or holds it. Small coroutines
 * sleep on the scheduler and then return or throw; a captured result shows whether the wrapped
 * task is done, and with which value or error. The clock's count of pending timers shows whether a
 * limit left one behind. Detached failures go through one process-wide handler into a shared list,
 * so both are reset after each test. The last test repeats the basic timeout on the real event
 * loop.
 */
#include "base/async.h"
#include "base/clock.h"
#include "base/errors.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QCoro/QCoroTimer>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// A QCoro task starts running when it is called, so the delay counts from the call, before any
// wrapper sees the task. The scheduler and the flag are used after the suspension and must outlive
// the task, even when its result has been dropped.
QCoro::Task<int> valueAfter(Scheduler& s, Millis delay, int value, bool* finished = nullptr) {
    co_await s.sleep(delay);
    // Set before the value is returned, so the flag shows that the body ran to its end even if
    // nobody receives the value.
    if (finished)
        *finished = true;
    co_return value;
}

QCoro::Task<int> failAfter(Scheduler& s, Millis delay) {
    co_await s.sleep(delay);
    // Thrown inside a coroutine, this is kept in the task and comes out where the task is awaited,
    // not at the call to failAfter.
    throw FormatError(QStringLiteral("late failure"));
}

QStringList g_failures;
void recordFailure(const QString& label, const QString& failure) {
    g_failures << label + QLatin1Char('=') + failure;
}

} // namespace

class AsyncHelpersTest : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this after every test function and every data row, failed ones included, so
    // neither the handler nor its entries reach the next test.
    void cleanup() {
        setDetachedFailureHandler(nullptr);
        g_failures.clear();
    }

    void timeoutGivesValueInsideLimit() {
        VirtualTime time;
        auto result = capture(withTimeout(time, valueAfter(time, 100ms, 7), 500ms));
        // 99 ms and then 1 ms pin the finish to exactly 100 ms, well before the 500 ms limit.
        time.advance(99ms);
        QVERIFY(!result->done);
        time.advance(1ms);
        QVERIFY(result->done);
        QCOMPARE(result->value->value(), 7);
        // The limit's timer is gone once the value is in.
        QCOMPARE(time.pendingTimers(), 0);
    }

    void timeoutDropsSlowerResultAndLetsItRunOn() {
        VirtualTime time;
        bool innerFinished = false;
        auto result = capture(withTimeout(time, valueAfter(time, 2s, 7, &innerFinished), 500ms));
        time.advance(500ms);
        QVERIFY(result->done);
        QVERIFY(!result->value->has_value());
        QVERIFY(!innerFinished);
        // The clock goes from 500 to 2500 ms, past the inner task's end at 2000 ms.
        time.advance(2s);
        QVERIFY(innerFinished); // ran on to its end; its value went nowhere
    }

    void timeoutRethrowsFailureInsideLimitAndDropsLateOne() {
        VirtualTime time;
        auto early = capture(withTimeout(time, failAfter(time, 10ms), 100ms));
        time.advance(10ms);
        QVERIFY(early->done);
        QVERIFY(early->error);
        QCOMPARE(describeException(early->error), QStringLiteral("FormatException: late failure"));

        setDetachedFailureHandler(&recordFailure);
        auto late = capture(withTimeout(time, failAfter(time, 1s), 100ms));
        // Covers both moments: the limit ends the wait at 100 ms, and the dropped task throws at
        // 1000 ms with the handler installed.
        time.advance(2s);
        QVERIFY(late->done);
        QVERIFY(!late->error);
        QVERIFY(!late->value->has_value());
        QVERIFY(g_failures.isEmpty()); // a dropped result is not a detached failure
    }

    void timeoutOfAlreadyFinishedTaskNeedsNoTimer() {
        VirtualTime time;
        auto ready = []() -> QCoro::Task<int> { co_return 3; };
        auto result = capture(withTimeout(time, ready(), 1s));
        // The clock has not been advanced: a task that never suspends must give its result
        // straight away.
        QVERIFY(result->done);
        QCOMPARE(result->value->value(), 3);
        QCOMPARE(time.pendingTimers(), 0);
    }

    void voidTaskReportsCompletion() {
        VirtualTime time;
        auto work = [](Scheduler& s, Millis d) -> QCoro::Task<void> { co_await s.sleep(d); };
        auto inTime = capture(withTimeout(time, work(time, 10ms), 20ms));
        auto tooSlow = capture(withTimeout(time, work(time, 50ms), 20ms));
        time.advance(100ms);
        // A void task has no value of its own, so true stands for completion in time and an empty
        // optional for the limit.
        QVERIFY(inTime->value->value_or(false));
        QVERIFY(!tooSlow->value->has_value());
    }

    void detachedFailureIsReportedWithLabel() {
        setDetachedFailureHandler(&recordFailure);
        VirtualTime time;
        startDetached(failAfter(time, 5ms), QStringLiteral("route_refresh"));
        bool ran = false;
        startDetached(valueAfter(time, 5ms, 1, &ran), QStringLiteral("fine"));
        QVERIFY(g_failures.isEmpty());
        time.advance(5ms);
        QVERIFY(ran);
        // Comparing the whole list also proves that the task labelled "fine", which ends at the
        // same 5 ms, adds no entry.
        QCOMPARE(g_failures, QStringList{QStringLiteral("route_refresh=FormatException: late failure")});
    }

    // A watched limit expires at its time unless the thread was held past it: then it waits the whole
    // limit once more, from the end of the hold (a timer late by no more than the slack is only a
    // coarse timer).
    void watchedLimitExpiry_data() {
        QTest::addColumn<QList<int>>("holds");
        QTest::addColumn<int>("expiresAt");
        QTest::newRow("never held") << QList<int>{} << 1000;
        QTest::newRow("held within the limit") << QList<int>{600} << 1000;
        QTest::newRow("held past it within the slack") << QList<int>{1040} << 1040;
        QTest::newRow("held 700 ms past it") << QList<int>{1700} << 2700;
        // Holds are durations that add up: the first ends at 1700 and moves expiry to 2700, the
        // second ends at 4700. The limit is extended only once, so it expires there and not at
        // 5700.
        QTest::newRow("held past the extension too") << QList<int>{1700, 3000} << 4700;
    }
    void watchedLimitExpiry() {
        QFETCH(QList<int>, holds);
        QFETCH(int, expiresAt);
        VirtualTime time;
        std::optional<Millis> expired;
        WatchedLimit limit(time, time, 1000ms, [&] { expired = time.monotonic(); });
        for (const int ms : holds)
            time.hold(Millis(ms));
        QVERIFY(time.advanceUntil([&] { return expired.has_value(); }, 10s));
        QCOMPARE(expired->count(), expiresAt);
        QCOMPARE(time.pendingTimers(), 0);
    }

    // An answer that waits in the queue while the thread is held past the limit: a plain limit drops
    // it, a watched one takes it.
    void watchedTimeoutTakesAnAnswerSeenLate_data() {
        QTest::addColumn<bool>("watched");
        QTest::newRow("plain") << false;
        QTest::newRow("watched") << true;
    }
    void watchedTimeoutTakesAnAnswerSeenLate() {
        QFETCH(bool, watched);
        VirtualTime time;
        auto answer = []() -> QCoro::Task<int> {
            co_await QueuedAnswer{};
            co_return 7;
        };
        auto result = capture(watched ? withWatchedTimeout(time, time, answer(), 1000ms)
                                      : withTimeout(time, answer(), 1000ms));
        time.hold(1700ms);
        QVERIFY(result->done);
        // The fallback 0 differs from the answer 7, so a dropped answer cannot pass for a received
        // one.
        QCOMPARE(result->value->value_or(0), watched ? 7 : 0);
        QCOMPARE(time.pendingTimers(), 0);
    }

    void watchedTimeoutEndsASilentTaskAtItsLimit() {
        VirtualTime time;
        bool innerFinished = false;
        auto result = capture(withWatchedTimeout(time, time, valueAfter(time, 2s, 7, &innerFinished), 500ms));
        time.advance(499ms);
        QVERIFY(!result->done);
        time.advance(1ms);
        QVERIFY(result->done);
        QVERIFY(!result->value->has_value());
        time.advance(2s);
        QVERIFY(innerFinished);
        QCOMPARE(time.pendingTimers(), 0);
    }

    void watchedLimitCancelled() {
        VirtualTime time;
        int expired = 0;
        {
            // Destroyed at the end of this block, before the clock moves; the shared counter
            // staying at 0 shows that destruction cancels a limit too.
            WatchedLimit dropped(time, time, 1000ms, [&] { ++expired; });
        }
        WatchedLimit cancelled(time, time, 1000ms, [&] { ++expired; });
        time.hold(1700ms); // extended: its timer is pending again
        cancelled.cancel();
        QCOMPARE(time.pendingTimers(), 0);
        // Runs to 11700 ms, far past the extended expiry at 2700.
        time.advance(10s);
        QCOMPARE(expired, 0);
    }

    // The same helpers on the real Qt event loop and its timers.
    void realEventLoopTimeout() {
        Scheduler& s = systemScheduler();
        bool innerFinished = false;
        // Starts as true so that the check below fails unless the coroutine really resumed and
        // overwrote it.
        bool innerFinishedAtLimit = true;
        // Read as the limit's ending resumes the caller: a later look could come after the value.
        auto timed = [&]() -> QCoro::Task<std::optional<int>> {
            auto value = co_await withTimeout(s, valueAfter(s, 300ms, 1, &innerFinished), 50ms);
            innerFinishedAtLimit = innerFinished;
            co_return value;
        };
        // The coroutine reaches its captures through the closure object, so the lambda is a named
        // local that outlives the suspension.
        auto slow = capture(timed());
        auto fast = capture(withTimeout(s, valueAfter(s, 10ms, 2), 1000ms));
        QTRY_VERIFY(slow->done && fast->done);
        QVERIFY(!innerFinishedAtLimit);
        QVERIFY(!slow->value->has_value());
        QCOMPARE(fast->value->value(), 2);
        // Also keeps the flag alive until the inner task, due at about 300 ms, has written to it.
        QTRY_VERIFY(innerFinished);
    }
};

// Creates a QCoreApplication, whose event loop the real timers need, without requiring a display.
QTEST_GUILESS_MAIN(AsyncHelpersTest)
#include "test_async.moc"
