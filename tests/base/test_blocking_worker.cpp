// The blocking worker: jobs run in the order queued, one at a time, off the event loop; failures reach
// the awaiting caller.

#include "base/blocking_worker.h"
#include "support/capture.h"

#include <QTest>

#include <atomic>
#include <stdexcept>
#include <thread>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

class BlockingWorkerTest : public QObject {
    Q_OBJECT
private slots:
    void jobsRunInOrderOffTheLoop() {
        BlockingWorker worker;
        const auto loop = std::this_thread::get_id();
        std::atomic<int> running = 0, mostAtOnce = 0;
        QStringList order;
        auto job = [&](int n) {
            return [&, n] {
                mostAtOnce = std::max(mostAtOnce.load(), ++running);
                std::this_thread::sleep_for(20ms);
                --running;
                if (std::this_thread::get_id() == loop)
                    throw std::logic_error("ran on the loop");
                return n;
            };
        };
        auto a = capture(worker.run<int>(job(1)));
        auto b = capture(worker.run<int>(job(2)));
        auto c = capture(worker.run<int>(job(3)));
        QVERIFY(!a->done);
        QVERIFY(QTest::qWaitFor([&] { return c->done; }, 5000));
        for (auto* done : {&a, &b})
            QVERIFY((*done)->done && !(*done)->error);
        QVERIFY(!c->error);
        QCOMPARE(*a->value * 100 + *b->value * 10 + *c->value, 123);
        QCOMPARE(mostAtOnce.load(), 1);
    }

    void aFailureReachesTheCallerAndTheNextJobRuns() {
        BlockingWorker worker;
        auto failing = capture(worker.run<int>([]() -> int { throw std::runtime_error("disk gone"); }));
        auto next = capture(worker.run<int>([] { return 7; }));
        QVERIFY(QTest::qWaitFor([&] { return next->done; }, 5000));
        QVERIFY(failing->done && failing->error);
        QCOMPARE(*next->value, 7);
    }

    void onTheCallingThreadRunsAtOnce() {
        auto worker = BlockingWorker::onCallingThread();
        auto done = capture(worker->run<int>([] { return 5; }));
        QVERIFY(done->done);
        QCOMPARE(*done->value, 5);
    }
};

QTEST_GUILESS_MAIN(BlockingWorkerTest)
#include "test_blocking_worker.moc"
