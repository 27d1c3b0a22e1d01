// The POSIX service program as a real process: its socket, the stand-in core it starts and stops, the
// folders it keeps, the callers it refuses, and --install / --uninstall.

#include "service_fixture.h"
#include "tunnel_core/sample_documents.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <csignal>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

const QByteArray kDocument = QByteArray::fromStdString(fullDocument().dump());
QByteArray startLine(const QByteArray& document) {
    return "START " + document.toBase64() + "\n";
}

bool waitFor(const std::function<bool()>& condition, int ms = 5000) {
    QDeadlineTimer deadline(ms);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(10);
    }
    return true;
}

unsigned modeOf(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

constexpr auto kOtherUid = "65534";

sockaddr_un socketAddress(const QString& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray bytes = QFile::encodeName(path);
    std::memcpy(address.sun_path, bytes.constData(),
                std::min(std::size_t(bytes.size()), sizeof address.sun_path - 1));
    return address;
}

// What fd gives until its writers have all closed it; then it is closed.
QByteArray readToEnd(int fd) {
    QByteArray text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    ::close(fd);
    return text;
}

// In a forked child (system calls only): the hostile client writing text on fd as descriptor 3, its
// output on out.
[[noreturn]] void runHostileWriter(int fd, int out, const QByteArray& program, const QByteArray& text) {
    ::dup2(fd, 3);
    ::dup2(out, 1);
    ::execl(program.constData(), program.constData(), "write-fd", "3", text.constData(),
            static_cast<char*>(nullptr));
    ::_exit(127);
}

// A child process with the given number (clone3's set_tid, which needs the administrator): 0 in the
// child, its number in the parent, -1 with errno on failure. The child may make system calls only.
pid_t forkWithNumber(pid_t number) {
    // struct clone_args up to set_tid_size, as Linux 5.5 and later read it.
    struct {
        std::uint64_t flags, pidfd, childTid, parentTid, exitSignal, stack, stackSize, tls, setTid,
            setTidSize;
    } args{};
    pid_t numbers[1] = {number};
    args.exitSignal = SIGCHLD;
    args.setTid = reinterpret_cast<std::uintptr_t>(numbers);
    args.setTidSize = 1;
    return pid_t(::syscall(SYS_clone3, &args, sizeof args));
}

// The service, and a copy of the application's pipe end where another user can run it, admitted by the
// service as the application; the tests that use it run as root.
class SharedClient {
public:
    SharedClient() {
        _dir.setAutoRemove(true);
        _path = _dir.path() + "/tavrin_vpn";
        const auto reachable = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                               QFileDevice::ReadOther | QFileDevice::ExeOther;
        _ready = QFile::copy(QStringLiteral(TAVRIN_PIPE_CLIENT), _path) &&
                 QFile::setPermissions(_path, reachable) && QFile::setPermissions(_dir.path(), reachable) &&
                 QFile::setPermissions(service.root(), reachable);
        service.environment().insert("TAVRIN_SERVICE_CLIENT_EXE", _path);
    }
    // Starts the service once the copy is in place.
    bool start() { return _ready && service.start(); }
    ServiceFixture service;

    // Runs the copy to its end as root, or as uid when given; what it printed.
    QByteArray run(const QStringList& arguments, const char* uid = nullptr) {
        QProcess process;
        start(process, arguments, uid);
        process.waitForFinished(30000);
        return process.readAllStandardOutput();
    }
    void start(QProcess& process, const QStringList& arguments, const char* uid = nullptr) {
        QStringList all = uid ? QStringList{"as", uid} : QStringList{};
        all += arguments;
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(_path, all);
    }
    QByteArray exchange(const QByteArray& text, const char* uid = nullptr) {
        return run({"exchange", service.socketPath(), QString::fromLatin1(text)}, uid);
    }

private:
    QTemporaryDir _dir{"/tmp/tavrin-client-XXXXXX"};
    QString _path;
    bool _ready = false;
};

} // namespace

class ServiceProgramTest : public QObject {
    Q_OBJECT
private slots:
    void startAndStopRunTheCore() {
        ServiceFixture service;
        QVERIFY(service.start());
        QCOMPARE(service.exchange(startLine(kDocument)), QByteArray("OK\n"));
        QVERIFY(waitFor([&] { return service.corePid() > 0; }));
        const auto report = service.coreReport();
        QCOMPARE(report.section('\n', 1, 1), QFileInfo(QStringLiteral(TAVRIN_FAKE_CORE)).absolutePath());
        QCOMPARE(report.section('\n', 2), QString::fromUtf8(kDocument));
        // The document with the node's credentials sits in a folder only the service can enter.
        QCOMPARE(modeOf(service.configPath()), 0600u);
        QCOMPARE(modeOf(service.runDir() + "/core"), 0700u);
        QCOMPARE(service.exchange("STATUS\r\n"), QByteArray("RUNNING\n"));

        QCOMPARE(service.exchange("STOP\nSTATUS\n", 2), QByteArray("OK\nSTOPPED\n"));
        QVERIFY(!processAlive(service.corePid()));
        QVERIFY(service.coreReport().endsWith("terminated\n"));
        QVERIFY(!QFile::exists(service.configPath()));
    }

    void aNewStartReplacesTheRunningCore() {
        ServiceFixture service;
        QVERIFY(service.start());
        QCOMPARE(service.exchange(startLine(kDocument)), QByteArray("OK\n"));
        QVERIFY(waitFor([&] { return service.corePid() > 0; }));
        const auto first = service.corePid();
        auto changed = fullDocument();
        changed["log"]["level"] = "info";
        const QByteArray second = QByteArray::fromStdString(changed.dump());
        QCOMPARE(service.exchange(startLine(second)), QByteArray("OK\n"));
        QVERIFY(!processAlive(first));
        QVERIFY(waitFor([&] { return service.corePid() != first && service.corePid() > 0; }));
        QCOMPARE(service.coreReport().section('\n', 2), QString::fromUtf8(second));
        QCOMPARE(service.stop(), 0);
    }

    void statusAfterTheCoreExitedIsStoppedTwice() {
        ServiceFixture service;
        QVERIFY(service.start());
        QCOMPARE(service.exchange(startLine(kDocument)), QByteArray("OK\n"));
        QVERIFY(waitFor([&] { return service.corePid() > 0; }));
        // The core ends by itself, as a crash ends it.
        QCOMPARE(::kill(pid_t(service.corePid()), SIGKILL), 0);
        QVERIFY(waitFor([&] { return !processAlive(service.corePid()); }));
        QCOMPARE(service.exchange("STATUS\nSTATUS\n", 2), QByteArray("STOPPED\nSTOPPED\n"));
        QVERIFY(!QFile::exists(service.configPath()));
    }

    // "OK" means the core runs: a core that ends at once is a failed start, and nothing of it is left.
    void aCoreThatEndsAtOnceIsAFailedStart() {
        ServiceFixture service;
        service.environment().insert("FAKE_CORE_EXIT_AFTER_MS", "0");
        // Long enough that the core ends within it on a loaded machine; the end is seen as it comes.
        service.environment().insert("TAVRIN_SERVICE_CORE_SETTLE_MS", "30000");
        QVERIFY(service.start());
        QCOMPARE(service.exchange(startLine(kDocument)), QByteArray("ERR core_start_failed\n"));
        // It did start and read its document.
        QVERIFY(service.corePid() > 0);
        QVERIFY(!processAlive(service.corePid()));
        QCOMPARE(service.exchange("STATUS\n"), QByteArray("STOPPED\n"));
        QVERIFY(!QFile::exists(service.configPath()));
    }

    void refusedStarts_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("digest");
        QTest::addColumn<QByteArray>("reply");
        QTest::newRow("bad base64") << QByteArray("START not*base64\n") << QString()
                                    << QByteArray("ERR bad_base64\n");
        QTest::newRow("document naming a file") << startLine(R"({"log":{"output":"/etc/passwd"}})")
                                                << QString() << QByteArray("ERR bad_config\n");
        QTest::newRow("core with another digest")
            << startLine(kDocument) << QString(64, QLatin1Char('0')) << QByteArray("ERR core_start_failed\n");
    }
    void refusedStarts() {
        QFETCH(QByteArray, line);
        QFETCH(QString, digest);
        QFETCH(QByteArray, reply);
        ServiceFixture service;
        if (!digest.isEmpty())
            service.environment().insert("TAVRIN_SERVICE_CORE_SHA256", digest);
        QVERIFY(service.start());
        QCOMPARE(service.exchange(line), reply);
        QCOMPARE(service.exchange("STATUS\n"), QByteArray("STOPPED\n"));
        QVERIFY(!QFile::exists(service.reportPath()));
        QVERIFY(!QFile::exists(service.configPath()));
    }

    // What a hostile local caller may send: each gets its reply, the running core stays as it was, and
    // the service goes on answering.
    void hostileStartsLeaveTheRunningCoreAlone_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QByteArray>("reply");
        const auto edited = [](const char* from, const QByteArray& to) {
            QByteArray text = kDocument;
            const qsizetype at = text.indexOf(from);
            return at < 0 ? QByteArray() : startLine(text.replace(at, qsizetype(std::strlen(from)), to));
        };
        const QByteArray bad = "ERR bad_config\n";
        QTest::newRow("number beyond a double") << edited(R"("mtu":1500)", R"("mtu":1e400)") << bad;
        QTest::newRow("integer of 400 digits")
            << edited(R"("listen_port":20809)", "\"listen_port\":" + QByteArray(400, '9')) << bad;
        QTest::newRow("duration of 400 digits")
            << edited(R"("update_interval":"1h")", "\"update_interval\":\"1" + QByteArray(400, '0') + "s\"")
            << bad;
        QTest::newRow("nested 2 MiB deep")
            << startLine("{\"log\":" + QByteArray(1 << 20, '[') + QByteArray(1 << 20, ']') + "}") << bad;
        QTest::newRow("listens on every address")
            << edited(R"("listen":"127.0.0.1")", R"("listen":"0.0.0.0")") << bad;
        QTest::newRow("listens on the local network")
            << edited(R"("listen":"127.0.0.1")", R"("listen":"192.168.1.10")") << bad;
        QTest::newRow("listens on every IPv6 address")
            << edited(R"("listen":"127.0.0.1")", R"("listen":"::")") << bad;
        QTest::newRow("rule set tag leaves the folder")
            << edited(R"("tag":"ru-ip")", R"("tag":"../../ru-ip")") << bad;
        QTest::newRow("inbound tag with a backslash")
            << edited(R"("tag":"probe-in")", R"("tag":"..\\probe-in")") << bad;
        QTest::newRow("tun adapter name with a separator")
            << edited(R"("tag":"tun-in")", R"("tag":"tun-in","interface_name":"../tun")") << bad;
        QTest::newRow("bad base64") << QByteArray("START ****\n") << QByteArray("ERR bad_base64\n");
        QTest::newRow("unknown") << QByteArray("START\n") << QByteArray("ERR unknown\n");
    }
    void hostileStartsLeaveTheRunningCoreAlone() {
        QFETCH(QByteArray, line);
        QFETCH(QByteArray, reply);
        QVERIFY(!line.isEmpty());
        ServiceFixture service;
        // The document's own checks decide here, not the per-line guard: on a loaded machine writing the
        // 2 MiB line can outlast the guard's 1 s (the guard has tests of its own below), and the 30 s of
        // its exchange only catch a hang.
        service.environment().insert("TAVRIN_SERVICE_LINE_TIMEOUT_MS", "60000");
        QVERIFY(service.start());
        QCOMPARE(service.exchange(startLine(kDocument)), QByteArray("OK\n"));
        QVERIFY(waitFor([&] { return service.corePid() > 0; }));
        const auto core = service.corePid();
        QCOMPARE(service.exchange(line, 1, std::chrono::seconds(30)), reply);
        QCOMPARE(service.exchange("PING\nSTATUS\n", 2), QByteArray("PONG\nRUNNING\n"));
        QCOMPARE(service.corePid(), core);
        QVERIFY(processAlive(core));
        QCOMPARE(service.coreReport().section('\n', 2), QString::fromUtf8(kDocument));
    }

    void aCallerThatIsNotTheApplicationIsRefused() {
        ServiceFixture service;
        service.environment().insert("TAVRIN_SERVICE_CLIENT_EXE", "/opt/elsewhere/tavrin_vpn");
        // A refusal that waited on the caller's lines would take the line limit, raised far past the guard.
        service.environment().insert("TAVRIN_SERVICE_LINE_TIMEOUT_MS", "60000");
        QVERIFY(service.start());
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(service.exchange(startLine(kDocument) + "PING\n", 2), QByteArray("ERR denied\n"));
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(!QFile::exists(service.reportPath()));
    }

    // Denied callers that say nothing and do not close are answered and dropped off the listener's
    // thread: a few are given their moment on refusal threads, the rest are closed at once, and the
    // application is served meanwhile.
    void aCrowdOfSilentDeniedCallersLeavesTheApplicationServed() {
        ServiceFixture service;
        QVERIFY(service.start());
        QProcess crowd;
        crowd.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer timer;
        timer.start();
        crowd.start(QStringLiteral(TAVRIN_HOSTILE_CLIENT), {"silent", service.socketPath(), "400"});
        QVERIFY(crowd.waitForReadyRead(30000));
        QCOMPARE(crowd.readLine(), QByteArray("connected\n"));
        // The listener takes them as they come: with each given its moment to close on the listener's
        // thread, the connects beyond its queue of 16 would wait about 19 s in all.
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        timer.restart();
        QCOMPARE(service.exchange("PING\n"), QByteArray("PONG\n"));
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(crowd.waitForFinished(30000));
        QCOMPARE(crowd.readAll(), QByteArray("denied 400\n"));
    }

    // The application connects, and another program writes on the socket: the service knows the sender
    // of every read, not only who connected.
    void aSocketHandedToAnotherProgramIsRefused() {
        ServiceFixture service;
        QVERIFY(service.start());
        const int fd = service.rawConnect();
        QVERIFY(fd >= 0);
        int output[2];
        QCOMPARE(::pipe(output), 0);
        const QByteArray program = TAVRIN_HOSTILE_CLIENT;
        const QByteArray text = startLine(kDocument) + "PING\n";
        const pid_t child = ::fork();
        if (child == 0)
            runHostileWriter(fd, output[1], program, text);
        ::close(output[1]);
        ::close(fd);
        const QByteArray printed = readToEnd(output[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        QCOMPARE(printed, QByteArray("ERR denied\n"));
        QVERIFY(!QFile::exists(service.reportPath()));
        QCOMPARE(service.exchange("PING\n"), QByteArray("PONG\n"));
    }

    // A process admitted as the application that then runs another program speaks for nobody: the
    // sender's image is read again for each command.
    void anAdmittedProcessThatRunsAnotherProgramIsRefused() {
        ServiceFixture service;
        // Only the image decides here, never the line limit.
        service.environment().insert("TAVRIN_SERVICE_LINE_TIMEOUT_MS", "60000");
        QVERIFY(service.start());
        sockaddr_un address = socketAddress(service.socketPath());
        int output[2];
        QCOMPARE(::pipe(output), 0);
        const QByteArray program = TAVRIN_HOSTILE_CLIENT;
        const QByteArray text = startLine(kDocument);
        const pid_t child = ::fork();
        if (child == 0) {
            // Only system calls from here on: the child of a threaded program. This program is the
            // application as the service knows it; its PING is answered, then it runs another program on
            // the same socket.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            char reply[16] = {};
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::send(fd, "PING\n", 5, MSG_NOSIGNAL) != 5 || ::recv(fd, reply, 5, MSG_WAITALL) != 5 ||
                std::memcmp(reply, "PONG\n", 5) != 0)
                ::_exit(3);
            runHostileWriter(fd, output[1], program, text);
        }
        ::close(output[1]);
        QCOMPARE(readToEnd(output[0]), QByteArray("ERR denied\n"));
        int status = 0;
        ::waitpid(child, &status, 0);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        QVERIFY(!QFile::exists(service.reportPath()));
    }

    // A caller that queued its START and ended, while another process, the application, was given its
    // number: the connecting process itself is held, so what now has its number speaks for nobody.
    void aQueuedCallerThatEndedIsNotTakenForTheProcessWithItsNumber() {
        if (::geteuid() != 0)
            QSKIP("gives a process a chosen number: needs root");
        ServiceFixture service;
        QVERIFY(service.start());
        const auto servicePid = pid_t(service.process().processId());
        // Frozen, the service accepts nobody: the caller waits in the listener's queue.
        QCOMPARE(::kill(servicePid, SIGSTOP), 0);
        auto thaw = qScopeGuard([&] { ::kill(servicePid, SIGCONT); });
        int output[2];
        QCOMPARE(::pipe(output), 0);
        const QByteArray program = TAVRIN_HOSTILE_CLIENT;
        const QByteArray socket = QFile::encodeName(service.socketPath());
        const QByteArray text = startLine(kDocument);
        const pid_t caller = ::fork();
        if (caller == 0) {
            ::dup2(output[1], 1);
            ::execl(program.constData(), program.constData(), "send-and-end", socket.constData(),
                    text.constData(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(output[1]);
        int status = 0;
        QCOMPARE(::waitpid(caller, &status, 0), caller);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // This program, the application to the service, takes the ended caller's number.
        const pid_t successor = forkWithNumber(caller);
        if (successor == 0) {
            for (;;)
                ::pause();
        }
        if (successor < 0 && (errno == EPERM || errno == ENOSYS))
            QSKIP("a process cannot be given a chosen number here");
        QCOMPARE(successor, caller);
        auto endSuccessor = qScopeGuard([&] {
            ::kill(successor, SIGKILL);
            ::waitpid(successor, nullptr, 0);
        });
        thaw.dismiss();
        QCOMPARE(::kill(servicePid, SIGCONT), 0);
        QCOMPARE(readToEnd(output[0]), QByteArray("ERR denied\n"));
        QVERIFY(!QFile::exists(service.reportPath()));
        QCOMPARE(service.exchange("STATUS\n"), QByteArray("STOPPED\n"));
    }

    // A second account runs the application while the first one's tunnel is up: it may look, but not
    // end or replace the first one's core until the first one's client has gone.
    void anotherUsersStartAndStopWaitForTheOwnersClientToEnd() {
        if (::geteuid() != 0)
            QSKIP("runs a client as another user: needs root");
        SharedClient client;
        QVERIFY(client.start());
        auto& service = client.service;
        QProcess owner;
        client.start(owner, {"hold", service.socketPath(), QString::fromLatin1(startLine(kDocument))});
        QVERIFY(owner.waitForReadyRead(30000));
        QCOMPARE(owner.readAllStandardOutput(), QByteArray("OK\n"));
        QVERIFY(waitFor([&] { return service.corePid() > 0; }));
        const auto core = service.corePid();

        auto other = fullDocument();
        other["outbounds"][0]["server"] = "203.0.113.66";
        const QByteArray othersStart = startLine(QByteArray::fromStdString(other.dump()));
        QCOMPARE(client.exchange(othersStart, kOtherUid), QByteArray("ERR other_user\n"));
        QCOMPARE(client.exchange("STOP\n", kOtherUid), QByteArray("ERR other_user\n"));
        // The core is none of that user's: no tunnel of its own runs.
        QCOMPARE(client.exchange("PING\nSTATUS\n", kOtherUid), QByteArray("PONG\nSTOPPED\n"));
        QVERIFY(processAlive(core));
        QCOMPARE(service.coreReport().section('\n', 2), QString::fromUtf8(kDocument));
        // The owner's other processes are the owner's: the same user is obeyed.
        QCOMPARE(client.exchange("STATUS\n"), QByteArray("RUNNING\n"));

        owner.closeWriteChannel();
        QVERIFY(owner.waitForFinished(30000));
        QCOMPARE(client.exchange(othersStart, kOtherUid), QByteArray("OK\n"));
        QVERIFY(!processAlive(core));
        QVERIFY(waitFor([&] { return service.corePid() != core && service.corePid() > 0; }));
        QCOMPARE(service.coreReport().section('\n', 2), QString::fromStdString(other.dump()));
        // That START's client has ended too, so the first user's STOP ends it as before.
        QCOMPARE(client.exchange("STOP\n"), QByteArray("OK\n"));
        QVERIFY(waitFor([&] { return !processAlive(service.corePid()); }));
    }

    // The application connects, and the same program run by another user writes on that socket: the
    // commands would count as the first user's, so they are refused.
    void aSocketHandedToAnotherUsersClientIsRefused() {
        if (::geteuid() != 0)
            QSKIP("runs a client as another user: needs root");
        SharedClient client;
        QVERIFY(client.start());
        auto& service = client.service;
        QCOMPARE(
            client.run({"hand", kOtherUid, service.socketPath(), QString::fromLatin1(startLine(kDocument))}),
            QByteArray("ERR denied\n"));
        QVERIFY(!QFile::exists(service.reportPath()));
        QCOMPARE(client.exchange("PING\n"), QByteArray("PONG\n"));
    }

    void silentClientsAreDroppedAndOthersFindTheServiceBusy() {
        ServiceFixture service;
        service.environment().insert("TAVRIN_SERVICE_LINE_TIMEOUT_MS", "400");
        QVERIFY(service.start());
        const auto held = service.occupy();
        QVERIFY(held.size() > 2);
        QCOMPARE(service.rawConnect(), -EAGAIN);
        // Each silent client is dropped after the line limit, and those that waited are served next.
        QElapsedTimer timer;
        timer.start();
        QVERIFY(waitFor([&] {
            for (int fd : held) {
                pollfd poll{fd, POLLIN, 0};
                if (::poll(&poll, 1, 0) <= 0)
                    return false;
            }
            return true;
        }));
        QVERIFY(timer.elapsed() >= 600);
        for (int fd : held) {
            char byte;
            QCOMPARE(::recv(fd, &byte, 1, 0), ssize_t(0));
            ::close(fd);
        }
        QCOMPARE(service.exchange("PING\n"), QByteArray("PONG\n"));
    }

    // One byte now and then is no line: the trickling client goes after the line limit, not after the
    // connection's.
    void aTricklingClientIsDroppedAfterTheLineLimit() {
        ServiceFixture service;
        QVERIFY(service.start());
        QLocalSocket socket;
        QVERIFY(service.connect(socket));
        QElapsedTimer timer;
        timer.start();
        QByteArray replies;
        for (const char byte : QByteArray("STATUS\n")) {
            if (socket.state() != QLocalSocket::ConnectedState)
                break;
            socket.write(&byte, 1);
            socket.waitForBytesWritten(1000);
            if (socket.waitForReadyRead(300))
                replies += socket.readAll();
        }
        QVERIFY(socket.state() != QLocalSocket::ConnectedState || !socket.waitForReadyRead(2000));
        QCOMPARE(replies, QByteArray());
        // Never before the line limit; the connection's 30 s would have let the whole line through.
        QVERIFY(timer.elapsed() >= 900);
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(service.exchange("PING\n"), QByteArray("PONG\n"));
    }

    // A client that sends commands and never reads the replies fills the socket; the service drops it
    // once a reply cannot be written in time, and answers others meanwhile.
    void aClientThatTakesNoRepliesIsDropped() {
        ServiceFixture service;
        QVERIFY(service.start());
        const int fd = service.rawConnect();
        QVERIFY(fd >= 0);
        QByteArray commands;
        for (int i = 0; i < 4096; ++i)
            commands += "PING\n";
        QElapsedTimer timer;
        timer.start();
        bool dropped = false;
        bool othersAnswered = false;
        while (!dropped && timer.elapsed() < 30000) {
            const auto n = ::send(fd, commands.constData(), std::size_t(commands.size()), MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN) {
                dropped = true;
                break;
            }
            if (n < 0) {
                if (!othersAnswered)
                    othersAnswered = service.exchange("PING\n") == "PONG\n";
                pollfd out{fd, POLLOUT, 0};
                ::poll(&out, 1, 100);
            }
        }
        ::close(fd);
        QVERIFY(dropped);
        QVERIFY(othersAnswered);
        // The write limit is 5 s; a client never dropped holds on until the loop gives up.
        QVERIFY2(timer.elapsed() < 20000, qPrintable(QString::number(timer.elapsed())));
        QCOMPARE(service.exchange("PING\n"), QByteArray("PONG\n"));
    }

    void theStopSignalEndsTheCoreAndTheService() {
        ServiceFixture service;
        QVERIFY(service.start());
        QCOMPARE(service.exchange(startLine(kDocument)), QByteArray("OK\n"));
        QVERIFY(waitFor([&] { return service.corePid() > 0; }));
        QCOMPARE(service.stop(), 0);
        QVERIFY(!processAlive(service.corePid()));
        QVERIFY(!QFile::exists(service.socketPath()));
        QVERIFY(!QFile::exists(service.configPath()));
    }

    void theCoreDiesWithAKilledService() {
        ServiceFixture service;
        QVERIFY(service.start());
        QCOMPARE(service.exchange(startLine(kDocument)), QByteArray("OK\n"));
        QVERIFY(waitFor([&] { return service.corePid() > 0; }));
        service.process().kill();
        QVERIFY(service.process().waitForFinished(5000));
        QVERIFY(waitFor([&] { return !processAlive(service.corePid()); }));
    }

    void unusableFoldersOrASecondInstanceEndWithOne() {
        ServiceFixture service;
        QVERIFY(QDir().mkpath(service.runDir()));
        QVERIFY(QFile::setPermissions(service.runDir(), QFileDevice::Permissions(0x7777)));
        QCOMPARE(service.runProgram({}), 1);
        QVERIFY(QFile::setPermissions(service.runDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                            QFileDevice::ExeOwner));
        QVERIFY(service.start());
        QCOMPARE(service.runProgram({"anything"}), 1);
        QCOMPARE(service.exchange("PING\n"), QByteArray("PONG\n"));
    }

    void installTwiceThenUninstall() {
        if (::geteuid() != 0)
            QSKIP("an install accepts only programs owned by root");
        ServiceFixture service;
        const QString folder = service.root() + "/programs";
        QVERIFY(!service.placePrograms(folder).isEmpty());
        QCOMPARE(service.runProgram({"--install"}), 0);
        QFile record(service.installDir() + "/TavrinVpnService.service");
        QVERIFY(record.open(QIODevice::ReadOnly));
        QVERIFY(record.readAll().contains("binary_path=\"" + QFile::encodeName(folder) +
                                          "/tavrin_vpn_service\"\n"));
        QVERIFY(service.waitUntilListening());
        const auto pidFile = service.runDir() + "/TavrinVpnService.pid";
        QFile pid(pidFile);
        QVERIFY(pid.open(QIODevice::ReadOnly));
        const auto daemon = pid.readAll().trimmed().toLongLong();
        QVERIFY(processAlive(daemon));

        // The second install finds the service and only starts it: the running one stays.
        QCOMPARE(service.runProgram({"--install"}), 0);
        QVERIFY(service.waitUntilListening());
        QThread::msleep(100);
        pid.seek(0);
        QCOMPARE(pid.readAll().trimmed().toLongLong(), daemon);

        QCOMPARE(service.runProgram({"--uninstall"}), 0);
        QVERIFY(!record.exists());
        QVERIFY(waitFor([&] { return !processAlive(daemon); }));
        QCOMPARE(service.runProgram({"--uninstall"}), 0);
    }

    // Where the programs sit: a folder above them (top), their own folder, and the core file. Only root
    // may be able to replace any of them; a sticky folder open to all (as /tmp is) still counts as safe.
    void installRefusesProgramsOthersCanReplace_data() {
        QTest::addColumn<unsigned>("topMode");
        QTest::addColumn<unsigned>("folderMode");
        QTest::addColumn<QString>("file"); // the one whose mode and owner the row sets
        QTest::addColumn<unsigned>("fileMode");
        QTest::addColumn<bool>("fileOwnedByRoot");
        QTest::addColumn<int>("exitCode");
        // clang-format off
        QTest::newRow("only root can write") << 0755u << 0755u << "sing-box" << 0755u << true << 0;
        QTest::newRow("below a sticky folder open to all") << 01777u << 0755u << "sing-box" << 0755u << true << 0;
        QTest::newRow("a folder above open to all") << 0777u << 0755u << "sing-box" << 0755u << true << 3;
        QTest::newRow("their folder open to its group") << 0755u << 0775u << "sing-box" << 0755u << true << 3;
        QTest::newRow("the core writable by others") << 0755u << 0755u << "sing-box" << 0757u << true << 3;
        QTest::newRow("the core owned by another user") << 0755u << 0755u << "sing-box" << 0755u << false << 3;
        QTest::newRow("the service writable by others")
            << 0755u << 0755u << "tavrin_vpn_service" << 0757u << true << 3;
        QTest::newRow("the service owned by another user")
            << 0755u << 0755u << "tavrin_vpn_service" << 0755u << false << 3;
        // clang-format on
    }

    void installRefusesProgramsOthersCanReplace() {
        QFETCH(unsigned, topMode);
        QFETCH(unsigned, folderMode);
        QFETCH(QString, file);
        QFETCH(unsigned, fileMode);
        QFETCH(bool, fileOwnedByRoot);
        QFETCH(int, exitCode);
        if (::geteuid() != 0)
            QSKIP("files owned by root and by another user need root");
        ServiceFixture service;
        const QString top = service.root() + "/top";
        const QString folder = top + "/programs";
        QVERIFY(!service.placePrograms(folder, folderMode).isEmpty());
        QCOMPARE(::chmod(QFile::encodeName(top).constData(), topMode), 0);
        const QByteArray path = QFile::encodeName(folder + "/" + file);
        QCOMPARE(::chmod(path.constData(), fileMode), 0);
        if (!fileOwnedByRoot)
            QCOMPARE(::chown(path.constData(), 65534, 65534), 0);

        QCOMPARE(service.runProgram({"--install"}), exitCode);
        QCOMPARE(QFile::exists(service.installDir() + "/TavrinVpnService.service"), exitCode == 0);
        if (exitCode == 0)
            QVERIFY(service.waitUntilListening());
        else
            QVERIFY(!QFile::exists(service.socketPath()));
    }

    void installWithoutAServiceManagerEndsWithOne() {
        ServiceFixture service;
        QVERIFY(!service.placePrograms(service.root() + "/programs").isEmpty());
        service.environment().insert("TAVRIN_SERVICE_INSTALL_DIR", "/nonexistent/parent/install");
        QCOMPARE(service.runProgram({"--install"}), 1);
        QCOMPARE(service.runProgram({"--uninstall"}), 1);
    }
};

QTEST_GUILESS_MAIN(ServiceProgramTest)
#include "test_service_program.moc"
