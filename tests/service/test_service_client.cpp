// The application's service client: the retries and reply parsing against a scripted pipe, and the
// whole exchange against the real service program over its socket.

#include "platform/command_runner.h"
#include "platform/powershell_scripts.h"
#include "platform/stand_in/windows_command_emulator.h"
#include "platform/system_programs.h"
#include "runtime/windows_service_client.h"
#include "service_fixture.h"
#include "service_pipe/service_pipe.h"
#include "support/await_task.h"
#include "support/capture.h"
#include "support/virtual_time.h"
#include "tunnel_core/sample_documents.h"

#include <QDir>
#include <QFileInfo>

#include <QElapsedTimer>
#include <QFile>
#include <QTest>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;
using OpenError = PipeTransport::OpenError;

namespace {

// One Script is shared by reference between a test, its transport, that transport's clones and
// every connection they open, so the test can change the behaviour midway and read the counts
// afterwards. It has to outlive the client built on it.
struct Script {
    // Each open takes one entry from the front. An entry of None gives a connection even if
    // present is false, as present counts only once the queue is empty.
    std::deque<OpenError> outcomes; // then every open succeeds while the service is present
    bool present = true;
    // Without a value the read returns no bytes, which is how a connection closed without a reply
    // looks to the client.
    std::optional<QByteArray> reply = QByteArray("PONG\n");
    QByteArray written;
    int opens = 0;
    int waits = 0;
    int pauses = 0;
    std::chrono::milliseconds readLimit{0};
    std::function<void()> onWait; // runs in each wait for a busy pipe
};

class ScriptedConnection final : public PipeConnection {
public:
    explicit ScriptedConnection(Script& script) : _script(script) {}
    bool write(const QByteArray& data) override {
        _script.written += data;
        return true;
    }
    // The whole reply comes back from one call, whatever size is asked for. The limit is only
    // recorded, so a test can check it without waiting.
    QByteArray readOnce(qsizetype, std::chrono::milliseconds limit) override {
        _script.readLimit = limit;
        return _script.reply.value_or(QByteArray());
    }

private:
    Script& _script;
};

class ScriptedTransport final : public PipeTransport {
public:
    explicit ScriptedTransport(Script& script) : _script(script) {}
    OpenResult open() override {
        ++_script.opens;
        // Queued outcomes come before present. With {Busy} queued and present true, the first open
        // fails as Busy and the second succeeds.
        if (!_script.outcomes.empty()) {
            const auto outcome = _script.outcomes.front();
            _script.outcomes.pop_front();
            if (outcome != OpenError::None)
                return {nullptr, outcome};
        } else if (!_script.present) {
            return {nullptr, OpenError::NotFound};
        }
        return {std::make_unique<ScriptedConnection>(_script), OpenError::None};
    }
    void waitAvailable(std::chrono::milliseconds limit) override {
        // A failed QCOMPARE marks the running test as failed and returns from this function, so a
        // wait with another limit is not counted either.
        QCOMPARE(limit, 1000ms);
        ++_script.waits;
        if (_script.onWait)
            _script.onWait();
    }
    void pause(std::chrono::milliseconds duration) override {
        QCOMPARE(duration, 50ms);
        // Nothing sleeps here. Pauses are only counted, so they take neither real nor virtual time
        // and do not shift the poll times in the install tests.
        ++_script.pauses;
    }
    // The copy refers to the same Script, so opens made through a clone use up the same outcomes
    // and add to the same counts.
    std::shared_ptr<PipeTransport> clone() const override {
        return std::make_shared<ScriptedTransport>(_script);
    }

private:
    Script& _script;
};

// The client gets no command runner, so tests using this helper must not reach an install. Work
// stays on the calling thread, so the plain counters in Script need no lock.
WindowsServiceClient scriptedClient(Script& script) {
    return WindowsServiceClient(std::make_shared<ScriptedTransport>(script), nullptr, systemScheduler(),
                                serviceProgramPath(), BlockingWorker::onCallingThread());
}

// The elevated installer: after a while it brings the service up, or fails as told.
class FakeInstaller final : public CommandRunner {
public:
    FakeInstaller(Script& script, VirtualTime& time) : _script(script), _time(time) {}
    QCoro::Task<CommandResult> run(QString program, QStringList arguments, Millis,
                                   QStringList environment) override {
        // The call is recorded before anything can throw or suspend, so a test can count runs that
        // failed to start or are still in progress.
        runs << QStringList{program} + arguments;
        environments << environment;
        if (cannotStart)
            throw CommandError(CommandError::Kind::FailedToStart, QStringLiteral("not found"));
        // The coroutine stays suspended here until the test advances the virtual clock by a
        // second, which lets a test look at the client while an install is under way.
        co_await _time.sleep(1s);
        if (approve)
            _script.present = true;
        CommandResult result;
        // An explicit code wins. Without one, approval gives 0 and refusal gives 1, so exitCode =
        // 3 with approve = false ends with 3.
        result.exitCode = exitCode.value_or(approve ? 0 : 1);
        co_return result;
    }
    QList<QStringList> runs;
    QList<QStringList> environments;
    bool approve = true;
    std::optional<int> exitCode;
    bool cannotStart = false;

private:
    Script& _script;
    VirtualTime& _time;
};

// The order of the members matters: installer keeps references to script and time, and program is
// built from dir, so each must be declared after what it uses. Clients made by the rig refer to
// its members and must not outlive it.
struct InstallRig {
    QTemporaryDir dir;
    Script script;
    VirtualTime time;
    FakeInstaller installer{script, time};
    // The apostrophe and the space are deliberate: the path ends up inside a single-quoted
    // PowerShell string, where an apostrophe has to be doubled.
    QString program = dir.path() + "/it's here/tavrin_vpn_service";

    InstallRig() {
        script.present = false;
        QDir().mkpath(QFileInfo(program).absolutePath());
        // An empty file is enough, since the fake installer never runs it. It must exist, because
        // ensureInstalled() gives up before running anything when the program is missing.
        QFile file(program);
        file.open(QIODevice::WriteOnly);
    }
    // Each call makes a separate client over the same script, installer and clock, so two of them
    // can act as independent callers.
    WindowsServiceClient client() {
        return WindowsServiceClient(std::make_shared<ScriptedTransport>(script), &installer, time, program,
                                    BlockingWorker::onCallingThread());
    }
};

// Whether the service accepted START: "OK" and nothing else.
QCoro::Task<bool> startAccepted(WindowsServiceClient& client, QString configJson,
                                std::shared_ptr<const std::atomic<bool>> abandon = {}) {
    // The text and the flag were taken by value, so they live in the coroutine frame across the
    // suspension. The client is only a reference and must stay alive until the task ends.
    const std::optional<QString> reply = co_await client.startCore(std::move(configJson), std::move(abandon));
    co_return WindowsServiceClient::accepted(reply);
}

} // namespace

// Tests with a Script or an InstallRig check exact counts without real delays. Those with real
// sockets can only bound the elapsed time, so their lower limits sit at or slightly under the
// expected wait and their upper limits are wide.
class ServiceClientTest : public QObject {
    Q_OBJECT
private slots:
    void repliesAreTrimmedAndCompared_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<std::optional<QByteArray>>("reply");
        QTest::addColumn<bool>("result");
        using R = std::optional<QByteArray>;
        // The line end is optional in a reply and may be LF or CR LF, but the word itself must
        // match exactly, including its case.
        QTest::newRow("PONG LF") << "ping" << R("PONG\n") << true;
        QTest::newRow("PONG alone") << "ping" << R("PONG") << true;
        QTest::newRow("pong lower case") << "ping" << R("pong\n") << false;
        QTest::newRow("refused caller") << "ping" << R("ERR denied\n") << false;
        QTest::newRow("closed without reply") << "ping" << R() << false;
        QTest::newRow("OK CR LF") << "start" << R("OK\r\n") << true;
        QTest::newRow("start refused") << "start" << R("ERR bad_config\n") << false;
        QTest::newRow("RUNNING") << "status" << R("RUNNING\n") << true;
        QTest::newRow("STOPPED") << "status" << R("STOPPED\n") << false;
        // The byte 0xff cannot occur in valid UTF-8. The reply must then count as something other
        // than RUNNING, rather than match after the bad byte is dropped.
        QTest::newRow("malformed UTF-8") << "status" << R("RUNNING\xff\n") << false;
        QTest::newRow("stop OK") << "stop" << R("OK\n") << true;
        QTest::newRow("start refused for another user's core") << "start" << R("ERR other_user\n") << false;
        QTest::newRow("start superseded") << "start" << R("ERR superseded\n") << false;
        // Another user's core is none of ours: nothing was left to stop.
        QTest::newRow("stop finds another user's core") << "stop" << R("ERR other_user\n") << true;
        QTest::newRow("stop refused otherwise") << "stop" << R("ERR unknown\n") << false;
    }
    void repliesAreTrimmedAndCompared() {
        QFETCH(QString, operation);
        QFETCH(std::optional<QByteArray>, reply);
        QFETCH(bool, result);
        Script script;
        script.reply = reply;
        auto client = scriptedClient(script);
        // Any name other than the first three falls through to stopCore(), so a misspelt operation
        // in a row would test stop instead of failing.
        const bool got = resultOf(operation == "ping"     ? client.ping()
                                  : operation == "start"  ? startAccepted(client, QStringLiteral("{}"))
                                  : operation == "status" ? client.isCoreRunning()
                                                          : client.stopCore());
        QCOMPARE(got, result);
        // A refusal or an empty reply is still the end of the exchange: only a failed open is
        // tried again, never a command that was already sent.
        QCOMPARE(script.opens, 1);
        QCOMPARE(script.readLimit, 10000ms);
    }

    void startSendsStandardBase64OfTheUtf8Text() {
        Script script;
        script.reply = QByteArray("OK\n");
        auto client = scriptedClient(script);
        // The two Cyrillic letters take two bytes each, which makes the text 28 bytes long. That
        // is one more than a multiple of three, so its Base64 form has 40 characters and ends in
        // two padding signs.
        const QString config = QStringLiteral(R"({"domain_suffix": [".рф"]})");
        QVERIFY(resultOf(startAccepted(client, config)));
        QCOMPARE(script.written, "START " + config.toUtf8().toBase64() + "\n");
        QVERIFY(script.written.endsWith("=\n")); // padded
    }

    // Once the application's exit has begun, a START waiting out a busy pipe opens no connection more.
    void startGivesUpItsRetriesOnceTheExitBegins() {
        Script script;
        // Three busy results leave two in the queue after the first open, so a client that went on
        // trying would show up in the opens count.
        script.outcomes = {OpenError::Busy, OpenError::Busy, OpenError::Busy};
        script.reply = QByteArray("OK\n");
        auto exitBegun = std::make_shared<std::atomic<bool>>(false);
        // The flag is set inside the wait, after the first open and before a second one, so the
        // client has to look at it again between attempts.
        script.onWait = [&] { exitBegun->store(true); };
        auto client = scriptedClient(script);
        QVERIFY(!resultOf(startAccepted(client, QStringLiteral("{}"), exitBegun)));
        QCOMPARE(script.opens, 1);
        QVERIFY(script.written.isEmpty());
        // Set from the start, it opens none at all.
        QVERIFY(!resultOf(startAccepted(client, QStringLiteral("{}"), exitBegun)));
        // The count runs on from the first call, so staying at 1 means the second call opened
        // nothing.
        QCOMPARE(script.opens, 1);
    }

    void retries_data() {
        QTest::addColumn<QList<int>>("outcomes");
        QTest::addColumn<int>("busyRetries");
        QTest::addColumn<bool>("answered");
        QTest::addColumn<int>("opens");
        QTest::addColumn<int>("waits");
        QTest::addColumn<int>("pauses");
        // The rows carry the errors as plain integers, and retries() turns them back into
        // OpenError.
        const int busy = int(OpenError::Busy), absent = int(OpenError::NotFound),
                  other = int(OpenError::Other);
        // Each of the first three absent results is followed by a pause, and the fourth ends the
        // attempt. The 20 entries are more than any limit uses, so the queue cannot run dry and
        // turn into a success.
        QTest::newRow("not installed: 4 opens, 3 pauses")
            << QList<int>(20, absent) << 10 << false << 4 << 0 << 3;
        // A busy pipe is waited for after every attempt, the last one included, so ten opens give
        // ten waits. At up to 1000 ms each, that is about ten seconds in real use.
        QTest::newRow("stays busy: every attempt waits")
            << QList<int>(20, busy) << 10 << false << 10 << 10 << 0;
        QTest::newRow("exit stop: two attempts") << QList<int>(20, busy) << 2 << false << 2 << 2 << 0;
        // After the two busy results the queue is empty and the service is present, so the third
        // open succeeds and the reply is read.
        QTest::newRow("busy, then free") << QList<int>{busy, busy} << 10 << true << 3 << 2 << 0;
        QTest::newRow("absent while restarting") << QList<int>{absent, absent} << 10 << true << 3 << 0 << 2;
        // Traced: busy, wait 1; absent, pause 1; busy, wait 2; absent, pause 2; absent, pause 3;
        // the fourth absent ends it at open 6. A busy result in between does not reset the count
        // of absent ones.
        QTest::newRow("busy and absent share the attempts")
            << QList<int>{busy, absent, busy, absent, absent, absent} << 10 << false << 6 << 2 << 3;
        QTest::newRow("another error ends at once") << QList<int>{other} << 10 << false << 1 << 0 << 0;
    }
    void retries() {
        QFETCH(QList<int>, outcomes);
        QFETCH(int, busyRetries);
        QFETCH(bool, answered);
        QFETCH(int, opens);
        QFETCH(int, waits);
        QFETCH(int, pauses);
        Script script;
        for (int o : outcomes)
            script.outcomes.push_back(OpenError(o));
        auto client = scriptedClient(script);
        // The call goes straight to _send() because the number of attempts can be chosen there,
        // while ping() takes no such argument.
        QCOMPARE(client._send(QString::fromLatin1(pipe::kPing), busyRetries).has_value(), answered);
        QCOMPARE(script.opens, opens);
        QCOMPARE(script.waits, waits);
        QCOMPARE(script.pauses, pauses);
    }

    void installIsSkippedWhileTheServiceAnswers() {
        InstallRig rig;
        rig.script.present = true;
        auto client = rig.client();
        auto installed = capture(client.ensureInstalled());
        // The task is done although the clock was not advanced, so a service that answers costs
        // the caller no wait.
        QVERIFY(installed->done);
        QVERIFY(*installed->value);
        QVERIFY(rig.installer.runs.isEmpty());
    }

    void installFailsWithoutTheProgramOrPowerShell() {
        InstallRig rig;
        QFile::remove(rig.program);
        auto client = rig.client();
        auto missing = capture(client.ensureInstalled());
        QVERIFY(missing->done);
        QVERIFY(!*missing->value);
        QVERIFY(rig.installer.runs.isEmpty());

        InstallRig noShell;
        // The runner throws instead of returning an exit code. The task must turn that into false
        // at once, without polling for a service nobody started.
        noShell.installer.cannotStart = true;
        auto other = noShell.client();
        auto failed = capture(other.ensureInstalled());
        QVERIFY(failed->done);
        QVERIFY(!*failed->value);
        QCOMPARE(noShell.installer.runs.size(), 1);
    }

    void concurrentCallersShareOneElevatedInstall() {
        InstallRig rig;
        // Two separate client objects are used, so the shared install cannot be something kept
        // inside one client.
        auto first = rig.client();
        auto second = rig.client();
        auto a = capture(first.ensureInstalled());
        auto b = capture(second.ensureInstalled());
        // Both calls are still waiting here, as the clock has not moved. The second has joined the
        // first one's install instead of asking the user for elevation twice.
        QCOMPARE(rig.installer.runs.size(), 1);
        // In the expected text the folder "it's here" appears as "it''s here". PowerShell waits
        // for the elevated process and ends with its exit code, which is how the client gets to
        // know it.
        QCOMPARE(
            rig.installer.runs[0],
            (QStringList{powershell::program(), "-NoProfile", "-NonInteractive", "-Command",
                         "$p = Start-Process -FilePath '" + QString(rig.program).replace("'", "''") +
                             "' -ArgumentList '--install' -Verb RunAs -Wait -PassThru -ErrorAction Stop; "
                             "exit $p.ExitCode"}));
        // PowerShell starts with an environment of its own, not the user's.
        QCOMPARE(rig.installer.environments[0], systemProgramEnvironment());
        rig.time.advance(1s); // the installer ends
        // The end of the installer alone does not complete the call: the client first asks the
        // service, and that poll comes 300 ms later.
        QVERIFY(!a->done);
        rig.time.advance(300ms); // the first poll finds the service
        QVERIFY(a->done && b->done);
        QVERIFY(*a->value && *b->value);

        // Finished installs are not remembered: the next call checks again.
        rig.script.present = false;
        rig.installer.approve = false;
        auto again = capture(first.ensureInstalled());
        QCOMPARE(rig.installer.runs.size(), 2);
        // One second for the installer and 25 polls of 300 ms make 8.5 seconds, the full length of
        // a failed install.
        rig.time.advance(1s + 25 * 300ms);
        QVERIFY(again->done);
        QVERIFY(!*again->value);
    }

    void aDeclinedElevationPolls25TimesThenFails() {
        InstallRig rig;
        rig.installer.approve = false;
        auto client = rig.client();
        auto installed = capture(client.ensureInstalled());
        // The first ping has already ended, with four opens for an absent service. The count is
        // kept now so that the polls can be told apart from it.
        const int opensBefore = rig.script.opens; // the first ping
        rig.time.advance(1s);
        // After 24 polls the call must still be open, and the next 300 ms brings the last one. A
        // non-zero exit code therefore does not cut the polling short.
        rig.time.advance(24 * 300ms);
        QVERIFY(!installed->done);
        rig.time.advance(300ms);
        QVERIFY(installed->done);
        QVERIFY(!*installed->value);
        QCOMPARE(opensBefore, 4);
        // Every poll is a complete ping with its own four opens, so the total is 4 + 100 = 104.
        QCOMPARE(rig.script.opens, 4 + 25 * 4);
    }

    // The installer's exit code is the only sign of its refusal of a program others could replace.
    void anInstallThatDoesNotEndWithZeroIsLogged_data() {
        QTest::addColumn<bool>("approve");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("installed") << true << 0 << QStringList{};
        QTest::newRow("declined") << false << 1 << QStringList{"service_install_exit=1"};
        QTest::newRow("refused by the installer") << false << 3 << QStringList{"service_install_exit=3"};
    }
    void anInstallThatDoesNotEndWithZeroIsLogged() {
        QFETCH(bool, approve);
        QFETCH(int, exitCode);
        QFETCH(QStringList, lines);
        InstallRig rig;
        rig.installer.approve = approve;
        rig.installer.exitCode = exitCode;
        auto client = rig.client();
        QStringList logged;
        client.setLog([&logged](const QString& line) { logged << line; });
        auto installed = capture(client.ensureInstalled());
        // These 8.5 seconds cover both outcomes: an install that works is done after 1.3 seconds,
        // one that fails needs them all.
        rig.time.advance(1s + 25 * 300ms);
        QVERIFY(installed->done);
        QCOMPARE(*installed->value, approve);
        QCOMPARE(logged, lines);
    }

    void installThroughTheEmulatedElevationStartsTheService() {
        if (::geteuid() != 0)
            QSKIP("an install takes only programs owned by root");
        ServiceFixture service;
        const QString program = service.placePrograms(service.root() + "/programs");
        QVERIFY(!program.isEmpty());
        const QStringList keys{"TAVRIN_SERVICE_RUN_DIR", "TAVRIN_SERVICE_INSTALL_DIR",
                               "TAVRIN_SERVICE_CORE_DIR", "TAVRIN_SERVICE_CORE_SHA256",
                               "TAVRIN_SERVICE_CLIENT_EXE"};
        // The fixture's settings are copied into this process, because here the service comes up
        // through the client's install and not through the fixture's start().
        for (const auto& key : keys)
            qputenv(key.toLatin1(), service.environment().value(key).toUtf8());
        QTemporaryDir machine;
        WindowsCommandEmulator emulator(machine.path() + "/state.json");
        emulator.resetToEmptyMachine();
        emulator.setElevationApproved(true);
        // Nothing listens on this socket yet, so a later answer can only come from a service that
        // the install brought up.
        WindowsServiceClient client(makeLocalSocketTransport(service.socketPath()), &emulator,
                                    systemScheduler(), program);
        // The result is kept and checked only after the variables are removed. A failing QVERIFY
        // returns at once and would leave them set for the tests that follow.
        const bool installed = resultOf(client.ensureInstalled());
        for (const auto& key : keys)
            qunsetenv(key.toLatin1());
        QVERIFY(installed);
        QVERIFY(QFile::exists(service.installDir() + "/TavrinVpnService.service"));
        QVERIFY(resultOf(startAccepted(client, QString::fromStdString(fullDocument().dump()))));
        QVERIFY(resultOf(client.isCoreRunning()));
        QVERIFY(resultOf(client.stopCore()));
        // Only the install ran a command. Start, status and stop went over the socket.
        QCOMPARE(emulator.history().size(), 1);
        QCOMPARE(emulator.history().first().program, QStringLiteral("powershell.exe"));
    }

    void wholeExchangeWithTheService() {
        ServiceFixture service;
        QVERIFY(service.start());
        WindowsServiceClient client(makeLocalSocketTransport(service.socketPath()));
        QVERIFY(resultOf(client.ping()));
        QVERIFY(!resultOf(client.isCoreRunning()));
        const auto document = fullDocument();
        QVERIFY(resultOf(startAccepted(client, QString::fromStdString(document.dump()))));
        QVERIFY(resultOf(client.isCoreRunning()));
        auto naming = document;
        // A configuration that names a file for its log must be refused, even though the rest of
        // the document was accepted a moment ago.
        naming["log"]["output"] = "/etc/shadow";
        QVERIFY(!resultOf(startAccepted(client, QString::fromStdString(naming.dump()))));
        // The refused START must leave the core that is already running untouched.
        QVERIFY(resultOf(client.isCoreRunning()));
        QVERIFY(resultOf(client.stopCore()));
        QVERIFY(!resultOf(client.isCoreRunning()));
        // Commands are case-sensitive, so lower-case ping is unknown to the service. The reply
        // arrives without its line end.
        QCOMPARE(client._send(QStringLiteral("ping")), std::optional<QString>(QStringLiteral("ERR unknown")));
    }

    // Each end looks for the other by these file names: they must be the ones the build gives.
    void programNamesAreTheBuiltOnes() {
        QCOMPARE(QFileInfo(QStringLiteral(TAVRIN_SERVICE_EXE)).fileName(),
                 QString::fromLatin1(pipe::kServiceProgram));
        QCOMPARE(QStringLiteral(TAVRIN_CLIENT_PROGRAM_NAME), QString::fromLatin1(pipe::kClientProgram));
    }

    void anAbsentServiceGivesUpAfterThreePauses() {
        QTemporaryDir dir;
        // The directory is empty, so every open finds no socket and the client treats the service
        // as absent.
        WindowsServiceClient client(
            makeLocalSocketTransport(dir.path() + '/' + QString::fromLatin1(pipe::kSocketFileName)));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!resultOf(client.ping()));
        // Three pauses of 50 ms make at least 150 ms. The upper limit is wide, to allow for a slow
        // machine.
        QVERIFY(timer.elapsed() >= 150);
        QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    }

    void aBusyServiceIsWaitedFor() {
        ServiceFixture service;
        // The silent connections must outlast the first check of about two seconds, so the time
        // allowed for a line is raised well above that.
        service.environment().insert("TAVRIN_SERVICE_LINE_TIMEOUT_MS", "10000");
        QVERIFY(service.start());
        // Other clients hold the service (every place and its whole queue) and say nothing.
        const auto held = service.occupy();
        QVERIFY(held.size() > 2);
        WindowsServiceClient client(makeLocalSocketTransport(service.socketPath()));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!client._send(QString::fromLatin1(pipe::kPing), 2));
        // Two attempts wait up to 1000 ms each, so about two seconds pass. The bound leaves 100 ms
        // for timer inaccuracy.
        QVERIFY(timer.elapsed() >= 1900);

        // Once they go, the waiting client is served.
        std::thread release([&] {
            // The delay makes sure that the ping below first meets a full service and has to wait.
            std::this_thread::sleep_for(600ms);
            for (int fd : held)
                ::close(fd);
        });
        timer.restart();
        const bool answered = resultOf(client.ping());
        // The thread is joined before any check, because a failing check returns and destroying a
        // std::thread that is still joinable ends the whole program. The join also keeps held
        // alive while the thread closes its descriptors.
        release.join();
        QVERIFY(answered);
        // The timer restarts just after the thread was launched, so it may show slightly less than
        // the 600 ms of the delay.
        QVERIFY(timer.elapsed() >= 500);
        QVERIFY2(timer.elapsed() < 15000, qPrintable(QString::number(timer.elapsed())));
    }

    // Local processes that try to keep the application from its service: silent clients, clients
    // trickling a byte now and then, and a program that is denied and reconnects at once, all at once.
    // Their lines may take a minute, so none is dropped while the application asks: it is answered in a
    // place they leave, or only after its own reply limit, a failure.
    void theApplicationIsAnsweredWhileHostileClientsHoldOn() {
        ServiceFixture service;
        service.environment().insert("TAVRIN_SERVICE_LINE_TIMEOUT_MS", "60000");
        QVERIFY(service.start());
        std::atomic<bool> done{false};
        const auto hold = [&](bool trickle) {
            while (!done) {
                const int fd = service.rawConnect();
                if (fd < 0) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                // Held until the service drops it, with a byte of a line every so often.
                for (int tick = 0; !done; ++tick) {
                    // The poll does two jobs: it sets the pace at 50 ms a tick, and it notices
                    // when the service sends something or closes the connection, after which the
                    // loop connects again.
                    pollfd poll{fd, POLLIN, 0};
                    if (::poll(&poll, 1, 50) > 0)
                        break;
                    // With ticks of 50 ms, a byte goes out at once and then about every half
                    // second. It is never a line end, so the line stays unfinished. MSG_NOSIGNAL
                    // keeps a send to a closed socket from killing the test with SIGPIPE.
                    if (trickle && tick % 10 == 0)
                        (void)!::send(fd, "S", 1, MSG_NOSIGNAL);
                }
                ::close(fd);
            }
        };
        std::vector<std::thread> holders;
        // Odd numbers trickle and even ones stay silent, three threads of each kind.
        for (int i = 0; i < 6; ++i)
            holders.emplace_back(hold, i % 2 == 1);
        QProcess denied;
        denied.start(QStringLiteral(TAVRIN_HOSTILE_CLIENT),
                     {QStringLiteral("deny-loop"), service.socketPath()});
        QVERIFY(denied.waitForStarted());
        // The holders get time to take the places before the application makes its first request.
        QThread::msleep(1500);

        WindowsServiceClient client(makeLocalSocketTransport(service.socketPath()));
        bool answered = true;
        for (int i = 0; i < 5 && answered; ++i)
            answered = resultOf(client.ping());
        // The flag ends both loops in every holder within about one tick, so the joins do not
        // hang. The answer is checked only after all threads and the process have ended.
        done = true;
        for (auto& holder : holders)
            holder.join();
        denied.kill();
        denied.waitForFinished();
        QVERIFY(answered);
    }

    void aSilentServerIsLeftAfterTheLimit() {
        QTemporaryDir dir;
        const auto path = dir.path() + "/silent.sock";
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        // The listener never accepts. The kernel still completes the connection from the backlog,
        // so open() succeeds and only the read has to run into its limit.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path - 1);
        QCOMPARE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(::listen(listener, 1), 0);
        // The transport is used directly so that the read limit can be 300 ms; the client's own
        // limit is 10 seconds.
        auto transport = makeLocalSocketTransport(path);
        auto opened = transport->open();
        QVERIFY(opened.connection);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(opened.connection->readOnce(4096, 300ms).isEmpty());
        QVERIFY(timer.elapsed() >= 290);
        ::close(listener);
    }

    void aServerOfAnotherUserGetsNothing() {
        if (::geteuid() != 0)
            QSKIP("needs root to run a server as another user");
        QTemporaryDir dir;
        // Each hexadecimal digit holds the read, write and execute bits of one class of users. A
        // temporary directory is open to its owner alone, and the child must create its socket
        // there after giving up root.
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::Permissions(0x7777)));
        const auto path = dir.path() + '/' + QString::fromLatin1(pipe::kSocketFileName);
        // Both pipes are made before the fork so that parent and child share them: ready tells
        // that the server listens, report brings back what it received.
        int report[2];
        QCOMPARE(::pipe(report), 0);
        int ready[2];
        QCOMPARE(::pipe(ready), 0);
        const pid_t child = ::fork();
        // The child gives up its group before its user, since without root it could no longer
        // change the group. It leaves through _exit, so that it does not run the exit handlers
        // inherited from the test program.
        if (child == 0) {
            // An impostor as nobody: accepts one client and reports whether any byte arrived.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(1);
            const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, QFile::encodeName(path).constData(), sizeof address.sun_path - 1);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(listener, 1) != 0)
                ::_exit(1);
            (void)!::write(ready[1], "r", 1);
            const int client = ::accept(listener, nullptr, nullptr);
            char byte = 0;
            // recv() returns 0 when the client closes without sending, which is reported as 'n'. A
            // single byte of the START line would give 'y'.
            const char got = ::recv(client, &byte, 1, 0) > 0 ? 'y' : 'n';
            (void)!::write(report[1], &got, 1);
            ::_exit(0);
        }
        char signal = 0;
        // This blocks until the child has called listen(), so the client cannot come too early and
        // fail merely because the socket is absent.
        QCOMPARE(::read(ready[0], &signal, 1), ssize_t(1));
        WindowsServiceClient client(makeLocalSocketTransport(path));
        // A failed start alone would not prove enough, as the configuration could have been sent
        // before the refusal. The child's report below settles that.
        QVERIFY(!resultOf(startAccepted(client, QStringLiteral(R"({"secret":"uuid"})"))));
        char got = 0;
        QCOMPARE(::read(report[0], &got, 1), ssize_t(1));
        QCOMPARE(got, 'n');
        ::waitpid(child, nullptr, 0);
        for (int fd : {report[0], report[1], ready[0], ready[1]})
            ::close(fd);
    }
};

// The guiless main creates only a QCoreApplication, so no display is needed. The moc output is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(ServiceClientTest)
#include "test_service_client.moc"
