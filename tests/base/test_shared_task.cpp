#include "base/errors.h"
#include "base/shared_task.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

int g_runs = 0;

QCoro::Task<QString> slowValue(Scheduler& s, bool fail) {
    ++g_runs;
    co_await s.sleep(50ms);
    if (fail)
        throw FormatError(QStringLiteral("shared failure"));
    co_return QStringLiteral("value");
}

} // namespace

class SharedTaskTest : public QObject {
    Q_OBJECT
private slots:
    void init() { g_runs = 0; }

    void waitersShareOneRunAndEachGetsTheValue() {
        VirtualTime time;
        SharedTask<QString> shared(slowValue(time, false));
        auto a = capture(shared.result());
        auto b = capture(shared.result());
        time.advance(50ms);
        QVERIFY(a->done && b->done);
        QCOMPARE(*a->value, QStringLiteral("value"));
        QCOMPARE(*b->value, QStringLiteral("value")); // not moved away by the first waiter
        // A caller after the end gets it at once.
        auto late = capture(shared.result());
        QVERIFY(late->done && late->value);
        QCOMPARE(*late->value, QStringLiteral("value"));
        QCOMPARE(g_runs, 1);
    }

    void failureReachesEveryWaiter() {
        VirtualTime time;
        SharedTask<QString> shared(slowValue(time, true));
        auto a = capture(shared.result());
        auto b = capture(shared.result());
        time.advance(50ms);
        QVERIFY(a->error && b->error);
        QVERIFY(shared.isDone());
    }
};

QTEST_GUILESS_MAIN(SharedTaskTest)
#include "test_shared_task.moc"
