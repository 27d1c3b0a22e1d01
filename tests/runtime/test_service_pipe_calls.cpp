// The service client's pipe calls against a socket server in this process: they run on the client's
// worker, one at a time and in the order made, while the event loop goes on turning; the exit's STOP
// has a worker and a transport of its own, so a call that hangs does not hold it.

#include "runtime/windows_service_client.h"
#include "service_pipe/service_pipe.h"
#include "support/capture.h"
#include "support/stand_in_service_socket.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// The service's answers: none to "HANG", else the reply each command expects.
std::optional<QByteArray> replyTo(const QString& line) {
    const QString command = line.section(' ', 0, 0);
    if (command == "HANG")
        return std::nullopt;
    const auto reply = [](std::string_view word) { return QByteArrayView(word).toByteArray() + '\n'; };
    return command == QLatin1String(pipe::kPing)     ? reply(pipe::kPong)
           : command == QLatin1String(pipe::kStatus) ? reply(pipe::kRunning)
                                                     : reply(pipe::kOk);
}

// The longest the event loop went without running a 5 ms timer, while until() was false.
qint64 longestStall(const std::function<bool()>& until, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.elapsed() - last);
        last = clock.elapsed();
    });
    tick.start(5);
    (void)QTest::qWaitFor(until, limitMs);
    return longest;
}

} // namespace

class ServicePipeCallsTest : public QObject {
    Q_OBJECT
private slots:
    void callsRunOffTheLoopOneAtATimeInOrder() {
        QTemporaryDir dir;
        const QString path = dir.filePath("service.sock");
        StandInServiceSocket service(path, 300ms, replyTo);
        QVERIFY(service.listening());
        WindowsServiceClient client(makeLocalSocketTransport(path));
        QElapsedTimer clock;
        clock.start();
        auto start = capture(client.startCore(QStringLiteral("{}")));
        auto status = capture(client.isCoreRunning());
        auto stop = capture(client.stopCore());
        QVERIFY(!start->done); // nothing ran on the caller's stack
        const qint64 stall = longestStall([&] { return start->done && status->done && stop->done; }, 10000);
        QVERIFY(start->done && status->done && stop->done);
        QVERIFY(*start->value && *status->value && *stop->value);
        QCOMPARE(service.commands(), QStringList({"START", "STATUS", "STOP"}));
        QCOMPARE(service.mostAtOnce(), 1);
        QVERIFY2(clock.elapsed() >= 900, qPrintable(QString::number(clock.elapsed())));
        // 900 ms of replies; a loop frozen by them would miss its timer for 300 ms at a time.
        QVERIFY2(stall < 200, qPrintable(QString::number(stall)));
    }

    void absentServiceDoesNotFreezeTheLoop() {
        QTemporaryDir dir;
        WindowsServiceClient client(makeLocalSocketTransport(dir.filePath("none.sock")));
        auto ping = capture(client.ping());
        const qint64 stall = longestStall([&] { return ping->done; }, 5000);
        QVERIFY(ping->done && !*ping->value);
        // The three 50 ms pauses are elsewhere: run on the loop they would hold it 150 ms at least. The
        // bound leaves room for a loaded machine's scheduling (78 ms seen beside the whole suite).
        QVERIFY2(stall < 120, qPrintable(QString::number(stall)));
    }

    void exitStopIsNotHeldByAHangingCall() {
        QTemporaryDir dir;
        const QString path = dir.filePath("service.sock");
        auto service = std::make_unique<StandInServiceSocket>(path, 0ms, replyTo);
        QVERIFY(service->listening());
        WindowsServiceClient client(makeLocalSocketTransport(path));
        auto hanging = capture(client.send(QStringLiteral("HANG")));
        QVERIFY(QTest::qWaitFor([&] { return service->commands().contains("HANG"); }, 5000));
        std::atomic<int> stopped = -1;
        std::thread exitPath([&] { stopped = client.stopCoreDetached() ? 1 : 0; });
        const bool answered = QTest::qWaitFor([&] { return stopped != -1; }, 3000);
        exitPath.join();
        QVERIFY(answered);
        QCOMPARE(int(stopped), 1);
        QVERIFY(!hanging->done);
        service.reset(); // the hanging call ends without a reply
        QVERIFY(QTest::qWaitFor([&] { return hanging->done; }, 5000));
        QCOMPARE(*hanging->value, std::optional<QString>());
    }
};

QTEST_GUILESS_MAIN(ServicePipeCallsTest)
#include "test_service_pipe_calls.moc"
