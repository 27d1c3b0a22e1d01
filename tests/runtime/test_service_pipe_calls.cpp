// The service client's pipe calls against a socket server in this process: they run on the client's
// worker, one at a time and in the order made, while the event loop goes on turning; the exit's STOP
// has a worker and a transport of its own, so a call that hangs does not hold it.

#include "services/runtime/windows_service_client.h"
#include "support/capture.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// Serves every connection on a thread of its own: replies after delay, except that "HANG" gets no
// reply until the server goes.
class SlowService {
public:
    SlowService(const QString& path, std::chrono::milliseconds delay) : _delay(delay) {
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        _listening = ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(_listener, 8) == 0;
        _acceptor = std::thread([this] { acceptLoop(); });
    }
    ~SlowService() {
        _stopping = true;
        ::shutdown(_listener, SHUT_RDWR);
        _acceptor.join();
        {
            std::lock_guard lock(_mutex);
            for (int fd : _open)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : _served)
            t.join();
        ::close(_listener);
    }
    bool listening() const { return _listening; }
    QStringList commands() {
        std::lock_guard lock(_mutex);
        return _commands;
    }
    int mostAtOnce() const { return _mostAtOnce; }

private:
    void acceptLoop() {
        for (;;) {
            const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 || _stopping) {
                if (fd >= 0)
                    ::close(fd);
                return;
            }
            std::lock_guard lock(_mutex);
            _open.push_back(fd);
            _served.emplace_back([this, fd] { serve(fd); });
        }
    }
    void serve(int fd) {
        const int now = ++_atOnce;
        for (int seen = _mostAtOnce; now > seen && !_mostAtOnce.compare_exchange_weak(seen, now);) {
        }
        QByteArray line;
        char c = 0;
        while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
            line += c;
        const QString command = QString::fromUtf8(line).section(' ', 0, 0);
        {
            std::lock_guard lock(_mutex);
            _commands << command;
        }
        if (command == "HANG") {
            ::recv(fd, &c, 1, 0); // until the server goes
        } else {
            std::this_thread::sleep_for(_delay);
            const QByteArray reply = command == "PING"     ? "PONG\n"
                                     : command == "STATUS" ? "RUNNING\n"
                                                           : "OK\n";
            ::send(fd, reply.constData(), std::size_t(reply.size()), MSG_NOSIGNAL);
        }
        --_atOnce;
        std::lock_guard lock(_mutex);
        std::erase(_open, fd);
        ::close(fd);
    }

    std::chrono::milliseconds _delay;
    int _listener = -1;
    bool _listening = false;
    std::atomic<bool> _stopping = false;
    std::thread _acceptor;
    std::mutex _mutex;
    std::vector<int> _open;
    std::vector<std::thread> _served;
    QStringList _commands;
    std::atomic<int> _atOnce = 0;
    std::atomic<int> _mostAtOnce = 0;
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
        SlowService service(path, 300ms);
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
        QVERIFY2(stall < 50, qPrintable(QString::number(stall))); // the three 50 ms pauses are elsewhere
    }

    void exitStopIsNotHeldByAHangingCall() {
        QTemporaryDir dir;
        const QString path = dir.filePath("service.sock");
        auto service = std::make_unique<SlowService>(path, 0ms);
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
