// The POSIX service program as a real process: its socket, the stand-in core it starts and stops, the
// folders it keeps, the callers it refuses, and --install / --uninstall.

#include "service_fixture.h"
#include "tunnel_core/sample_documents.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QTest>
#include <QThread>

#include <csignal>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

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
        service.environment().insert("FAKE_CORE_EXIT_AFTER_MS", "50");
        QVERIFY(service.start());
        QCOMPARE(service.exchange(startLine(kDocument)), QByteArray("OK\n"));
        QVERIFY(waitFor([&] { return service.corePid() > 0 && !processAlive(service.corePid()); }));
        QCOMPARE(service.exchange("STATUS\nSTATUS\n", 2), QByteArray("STOPPED\nSTOPPED\n"));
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

    void aCallerThatIsNotTheApplicationIsRefused() {
        ServiceFixture service;
        service.environment().insert("TAVRIN_SERVICE_CLIENT_EXE", "/opt/elsewhere/tavrin_vpn");
        QVERIFY(service.start());
        QCOMPARE(service.exchange(startLine(kDocument) + "PING\n", 2), QByteArray("ERR denied\n"));
        QVERIFY(!QFile::exists(service.reportPath()));
    }

    void silentClientsAreDroppedAndOthersFindTheServiceBusy() {
        ServiceFixture service;
        service.environment().insert("TAVRIN_SERVICE_READ_TIMEOUT_MS", "400");
        QVERIFY(service.start());
        const auto [served, waiting] = service.occupy();
        QVERIFY(served >= 0);
        QVERIFY(waiting >= 0);
        QCOMPARE(service.rawConnect(), -EAGAIN);
        // Each silent client is dropped after the read limit, and the one that waited is served next.
        pollfd fds[2] = {{served, POLLIN, 0}, {waiting, POLLIN, 0}};
        QElapsedTimer timer;
        timer.start();
        QVERIFY(waitFor([&] {
            ::poll(fds, 2, 0);
            return (fds[0].revents & (POLLIN | POLLHUP)) && (fds[1].revents & (POLLIN | POLLHUP));
        }));
        QVERIFY(timer.elapsed() >= 600);
        char byte;
        QCOMPARE(::recv(served, &byte, 1, 0), ssize_t(0));
        QCOMPARE(::recv(waiting, &byte, 1, 0), ssize_t(0));
        ::close(served);
        ::close(waiting);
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
        ServiceFixture service;
        QCOMPARE(service.runProgram({"--install"}), 0);
        QFile record(service.installDir() + "/TavrinVpnService.service");
        QVERIFY(record.open(QIODevice::ReadOnly));
        QVERIFY(record.readAll().contains("binary_path=\"" + QByteArray(TAVRIN_SERVICE_EXE) + "\"\n"));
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

    void installWithoutAServiceManagerEndsWithOne() {
        ServiceFixture service;
        service.environment().insert("TAVRIN_SERVICE_INSTALL_DIR", "/nonexistent/parent/install");
        QCOMPARE(service.runProgram({"--install"}), 1);
        QCOMPARE(service.runProgram({"--uninstall"}), 1);
    }
};

QTEST_GUILESS_MAIN(ServiceProgramTest)
#include "test_service_program.moc"
