#include "base/serial_writer.h"
#include "support/capture.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTest>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>

using namespace tavrin;
using namespace tavrin::testing;

class SerialWriterTest : public QObject {
    Q_OBJECT
private slots:
    // Jobs run one at a time in the order posted, a failing job does not stop the queue, and drained()
    // resolves on the loop thread only after every job posted before it.
    void ordersJobsAndReportsDrain() {
        SerialWriter writer;
        std::mutex mutex;
        QList<int> order;
        std::atomic<int> running{0};
        std::atomic<bool> overlapped{false};
        for (int i = 0; i < 50; ++i) {
            writer.post([&, i] {
                if (running.fetch_add(1) != 0)
                    overlapped = true;
                if (i == 10)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                {
                    std::lock_guard lock(mutex);
                    order << i;
                }
                running.fetch_sub(1);
                if (i == 20)
                    throw std::runtime_error("disk full");
            });
        }
        const auto loopThread = QThread::currentThread();
        QThread* resumedOn = nullptr;
        qsizetype doneAtResume = -1;
        // Parameters, not captures: the lambda object is gone once the coroutine first suspends.
        auto waiter = [](SerialWriter* w, std::mutex* m, QList<int>* seen, QThread** thread,
                         qsizetype* count) -> QCoro::Task<void> {
            co_await w->drained();
            *thread = QThread::currentThread();
            std::lock_guard lock(*m);
            *count = seen->size();
        };
        auto drained = capture(waiter(&writer, &mutex, &order, &resumedOn, &doneAtResume));
        QVERIFY(!drained->done);
        QTRY_VERIFY_WITH_TIMEOUT(drained->done, 5000);
        QCOMPARE(resumedOn, loopThread);
        QCOMPARE(doneAtResume, qsizetype(50));
        QVERIFY(!overlapped);
        QList<int> expected;
        for (int i = 0; i < 50; ++i)
            expected << i;
        QCOMPARE(order, expected);
    }

    void waitIdleBlocksUntilQueueIsEmpty() {
        SerialWriter writer;
        std::atomic<int> done{0};
        for (int i = 0; i < 5; ++i)
            writer.post([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                ++done;
            });
        writer.waitIdle();
        QCOMPARE(done.load(), 5);
    }
};

QTEST_GUILESS_MAIN(SerialWriterTest)
#include "test_serial_writer.moc"
