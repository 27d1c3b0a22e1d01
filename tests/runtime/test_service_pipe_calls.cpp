// The service client's pipe calls against a socket server in this process: they run on the client's
// worker, one at a time and in the order made, while the event loop goes on turning; the exit's STOP
// has a worker and a transport of its own, so a call that hangs does not hold it.

#include "runtime/windows_service_client.h"
#include "service_pipe/service_pipe.h"
#include "support/capture.h"
#include "support/stand_in_service_socket.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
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

// The stand-in's pipe, noting every blocking step taken on the event loop's thread; pauses may be
// stretched, so that a loop held by one would miss its timer far longer than any scheduling delay.
class LoopNotingTransport final : public PipeTransport {
public:
    explicit LoopNotingTransport(std::shared_ptr<PipeTransport> inner, std::chrono::milliseconds pause = {})
        : _inner(std::move(inner)), _pause(pause) {}
    OpenResult open() override {
        note();
        return _inner->open();
    }
    void waitAvailable(std::chrono::milliseconds limit) override {
        note();
        _inner->waitAvailable(limit);
    }
    void pause(std::chrono::milliseconds duration) override {
        note();
        ++_pauses;
        _inner->pause(std::max(duration, _pause));
    }
    std::shared_ptr<PipeTransport> clone() const override {
        return std::make_shared<LoopNotingTransport>(_inner->clone(), _pause);
    }
    int onLoop() const { return _onLoop; }
    int steps() const { return _steps; }
    int pauses() const { return _pauses; }

private:
    void note() {
        ++_steps;
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            ++_onLoop;
    }
    std::shared_ptr<PipeTransport> _inner;
    std::chrono::milliseconds _pause;
    std::atomic<int> _onLoop = 0, _steps = 0, _pauses = 0;
};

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
        // Each reply a second late: a loop frozen by the calls would miss its timer that long each time.
        constexpr auto kReplyDelay = 1000ms;
        StandInServiceSocket service(path, kReplyDelay, replyTo);
        QVERIFY(service.listening());
        auto transport = std::make_shared<LoopNotingTransport>(makeLocalSocketTransport(path));
        WindowsServiceClient client(transport);
        QElapsedTimer clock;
        clock.start();
        auto start = capture(client.startCore(QStringLiteral("{}")));
        auto status = capture(client.isCoreRunning());
        auto stop = capture(client.stopCore());
        QVERIFY(!start->done); // nothing ran on the caller's stack
        const qint64 stall = longestStall([&] { return start->done && status->done && stop->done; }, 10000);
        QVERIFY(start->done && status->done && stop->done);
        QVERIFY(WindowsServiceClient::accepted(*start->value) && *status->value && *stop->value);
        QCOMPARE(service.commands(), QStringList({"START", "STATUS", "STOP"}));
        QCOMPARE(service.mostAtOnce(), 1);
        QVERIFY2(clock.elapsed() >= 3 * kReplyDelay.count(), qPrintable(QString::number(clock.elapsed())));
        QVERIFY(transport->steps() > 0);
        QCOMPARE(transport->onLoop(), 0);
        QVERIFY2(stall < kReplyDelay.count(), qPrintable(QString::number(stall)));
    }

    void absentServiceDoesNotFreezeTheLoop() {
        QTemporaryDir dir;
        // The three pauses stretched to a second each: run on the loop, any one would hold it that long.
        constexpr auto kPause = 1000ms;
        auto transport = std::make_shared<LoopNotingTransport>(
            makeLocalSocketTransport(dir.filePath("none.sock")), kPause);
        WindowsServiceClient client(transport);
        auto ping = capture(client.ping());
        QVERIFY(!ping->done);
        const qint64 stall = longestStall([&] { return ping->done; }, 15000);
        QVERIFY(ping->done && !*ping->value);
        QCOMPARE(transport->pauses(), 3);
        QCOMPARE(transport->onLoop(), 0);
        QVERIFY2(stall < kPause.count(), qPrintable(QString::number(stall)));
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
