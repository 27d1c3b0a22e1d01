// The system proxy guard on the Windows-command emulator: backups, changes and restores as the
// registry and the backup file show them, failed reg.exe writes, the start-up recovery after a crash
// (also across two runs of a process, the first killed with SIGKILL while the proxy pointed at its
// core) and the exit restore. Runs in the test internet so that the fixed local proxy port is ours.

#include "base/json.h"
#include "platform/stand_in/windows_command_emulator.h"
#include "platform/system_programs.h"
#include "runtime/windows_proxy_guard.h"
#include "support/await_task.h"
#include "support/test_internet.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// Each test puts the emulated registry into a starting state, runs guard operations to their end
// with resultOf(), and then checks the registry, the backup file and the exact log lines. The
// guard's commands pass through FaultyRunner to the emulator, so a test can refuse chosen writes
// while the others take effect. Replacing the guard with newGuard() drops what it held in memory
// but leaves registry and backup file, as a restart would. The crash test goes further: it starts
// this executable again in helper mode, and the processes share the emulator's state file and the
// runtime directory.
const QString kForeign = QStringLiteral("corp.example:8080");
// The exact text the guard writes for its own proxy. The port is the one the listeners in these
// tests occupy to play the core, so the two must change together.
const QString kOwn = QStringLiteral("http=127.0.0.1:20808;https=127.0.0.1:20808");

// Passes commands to the emulator unless fault names an exit code for one.
class FaultyRunner final : public CommandRunner {
public:
    // Keeps only a reference, so the inner runner must outlive this one; cleanup() resets them in
    // that order.
    explicit FaultyRunner(CommandRunner& inner) : _inner(inner) {}
    // Asked before each command: an exit code refuses it, nullopt lets it through. An empty
    // function lets everything through, which is how tests end a fault.
    std::function<std::optional<int>(const QString& program, const QStringList& arguments)> fault;

    // The arguments are taken by value so that they live in the coroutine's frame while it is
    // suspended.
    QCoro::Task<CommandResult> run(QString program, QStringList arguments, Millis timeLimit,
                                   QStringList environment) override {
        if (fault) {
            // A refused command never reaches the emulator, so the registry stays as it was, as
            // after a real denied write.
            if (const std::optional<int> code = fault(program, arguments)) {
                CommandResult failed;
                failed.exitCode = *code;
                failed.standardError = "ERROR: Access is denied.\r\n";
                co_return failed;
            }
        }
        co_return co_await _inner.run(std::move(program), std::move(arguments), timeLimit,
                                      std::move(environment));
    }

private:
    CommandRunner& _inner;
};

// The guard's write is "add KEY /v NAME /t TYPE /d DATA /f", so index 3 is the value's name.
// value() gives an empty string past the end, so shorter argument lists simply do not match.
bool isAddOf(const QStringList& arguments, const QString& value) {
    return arguments.value(0) == QLatin1String("add") && arguments.value(3) == value;
}

// The marker for a missing file is not JSON, so it cannot be taken for a backup, nor a missing
// file for an empty one.
QByteArray fileText(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Helper mode of this executable: one run of the guard in a process of its own.
//   --guard-run enable STATE RUNTIME   back up, point the proxy at the "core" (a listener on the local
//                                      proxy port), print "enabled", then wait to be killed
//   --guard-run recover STATE RUNTIME  the start-up recovery; prints every log line, then exits
int guardRun(const QString& mode, const QString& stateFile, const QString& runtimeDir) {
    // Everything is rebuilt from the two paths, so a later run knows only what an earlier one left
    // in the state file and the runtime directory.
    WindowsCommandEmulator emulator(stateFile);
    WindowsProxyGuard::Options options;
    options.runner = &emulator;
    options.runtimeDir = runtimeDir;
    // The "log " prefix keeps the guard's lines apart from the helper's own "enabled" and
    // "recovered", which the parent looks for.
    WindowsProxyGuard guard(
        systemScheduler(), [](const QString& line) { std::printf("log %s\n", qPrintable(line)); }, options);
    if (mode == QLatin1String("enable")) {
        // Owned by the application, so the port stays taken until the process ends.
        auto* core = new QTcpServer(qApp);
        if (!core->listen(QHostAddress::LocalHost, 20808))
            return 3;
        const bool enabled = resultOf(guard.enableSystemProxy());
        std::printf("%s\n", enabled ? "enabled" : "enable failed");
        // Output to a pipe is buffered, and a process killed by SIGKILL does not flush it. Without
        // this the parent would never see "enabled".
        std::fflush(stdout);
        // Keeps the process and its listener alive until the kill. It also stays after "enable
        // failed", which does not contain the awaited "enabled" line, so the parent's wait then
        // runs out.
        return QCoreApplication::exec();
    }
    guard.startStartupRecovery();
    // The wait can also end at its time limit, so the flag is printed separately to show whether
    // the recovery really finished.
    resultOf(guard.awaitStartupRecovery(QStringLiteral("start")));
    std::printf("recovered %s\n", guard.startupRecoveryDone() ? "true" : "false");
    return 0;
}

} // namespace

class ProxyGuardTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        _dir = std::make_unique<QTemporaryDir>();
        // The registry lives in this file, which lets the helper processes work on the same
        // emulated machine as the test.
        _emulator = std::make_unique<WindowsCommandEmulator>(_dir->filePath(QStringLiteral("machine.json")));
        _faulty = std::make_unique<FaultyRunner>(*_emulator);
        _lines.clear();
        // Comes last because the guard's options take the runner's address and a path inside the
        // directory.
        newGuard();
    }
    void cleanup() {
        // Reverse order of init(): the guard points at the runner, the runner refers to the
        // emulator, and the emulator's file is in the directory.
        _guard.reset();
        _faulty.reset();
        _emulator.reset();
        _dir.reset();
    }

    void systemProxyModeBacksUpEnablesAndRestores() {
        seed(QStringLiteral("1"), kForeign);
        QVERIFY(resultOf(_guard->enableSystemProxy()));
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QCOMPARE(registry(QStringLiteral("ProxyServer")), kOwn);
        // Compared byte for byte, which fixes the file's format as well as its content.
        QCOMPARE(fileText(_guard->proxyBackupFile()),
                 QByteArray(R"({"enabled":true,"server":"corp.example:8080"})"));
        QCOMPARE(_lines, QStringList{"system_proxy_enabled=true"});
        // One refresh for the whole change, although it writes two registry values.
        QCOMPARE(_emulator->internetOptionsRefreshCount(), 1);

        // A second change while the backup is held keeps the setting from before the first one.
        QVERIFY(resultOf(_guard->enableSystemProxy()));
        // The registry holds the own proxy by now. Reading it again as the previous state would
        // lose the user's server, so the held backup wins and the registry is not judged anew.
        QCOMPARE(_guard->memoryBackup(), (WindowsProxyState{true, kForeign}));
        QVERIFY(_lines.contains("own_proxy_found_in_registry=true") == false);

        _lines.clear();
        QVERIFY(resultOf(_guard->restoreSystemProxy()));
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QCOMPARE(registry(QStringLiteral("ProxyServer")), kForeign);
        // A full restore removes both copies of the backup, in the file and in memory. Either one
        // left behind would be applied again later.
        QVERIFY(!QFile::exists(_guard->proxyBackupFile()));
        QVERIFY(!_guard->memoryBackup());
        QCOMPARE(_lines, QStringList({"system_proxy_restored=true",
                                      "foreign_proxy_restored server=corp.example:8080"}));

        // Nothing to restore any more.
        QVERIFY(resultOf(_guard->restoreSystemProxy()));
        // Without a backup the restore succeeds and logs nothing, so the two lines from before are
        // still all there is.
        QCOMPARE(_lines.size(), 2);
    }

    void aFreshGuardFindingItsOwnSettingBacksUpTheDisabledState() {
        // Differs from kOwn in host name, letter case and form, yet must be recognised as the own
        // proxy.
        seed(QStringLiteral("1"), QStringLiteral("LOCALHOST:20808"));
        QVERIFY(resultOf(_guard->enableSystemProxy()));
        QCOMPARE(_lines, QStringList({"own_proxy_found_in_registry=true", "system_proxy_enabled=true"}));
        // Saving the own setting as the user's would bring back a proxy without a core behind it.
        // The saved state is "off, no server" instead.
        QCOMPARE(fileText(_guard->proxyBackupFile()), QByteArray(R"({"enabled":false,"server":null})"));
        QVERIFY(resultOf(_guard->restoreSystemProxy()));
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), QStringLiteral("0x0"));
        // A null server in the backup means the value did not exist, so the restore deletes it
        // rather than writing an empty text.
        QCOMPARE(registry(QStringLiteral("ProxyServer")), QString("<absent>"));
    }

    void tunModesSwitchOffAForeignProxyAndRestoreIt() {
        seed(QStringLiteral("1"), kForeign);
        QVERIFY(resultOf(_guard->disableForeignProxy()));
        // Only the switch is turned off; for this mode the guard does not put a server of its own
        // into the registry.
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), QStringLiteral("0x0"));
        QCOMPARE(registry(QStringLiteral("ProxyServer")), kForeign); // left as it was
        QCOMPARE(_lines, QStringList{"foreign_proxy_disabled server=corp.example:8080"});
        QVERIFY(resultOf(_guard->restoreSystemProxy()));
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QCOMPARE(registry(QStringLiteral("ProxyServer")), kForeign);

        // Not switched on (no ProxyEnable at all): nothing to disable, no backup.
        _emulator->removeRegistryValue(kInternetSettingsKey, QStringLiteral("ProxyEnable"));
        _lines.clear();
        // Nothing to do counts as success, not as failure.
        QVERIFY(resultOf(_guard->disableForeignProxy()));
        QVERIFY(!QFile::exists(_guard->proxyBackupFile()));
        QCOMPARE(_lines, QStringList());
        // The missing value must not be created as 0, or the guard would have changed a machine it
        // had no need to touch.
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), QString("<absent>"));
    }

    // reg.exe answers in the machine's OEM code page: a proxy text beyond ASCII is read as written, kept
    // in the backup and written back unchanged.
    void aProxyTextBeyondAsciiSurvivesBackupAndRestore_data() {
        QTest::addColumn<unsigned>("codePage");
        QTest::addColumn<QString>("server");
        // Each text has letters its code page can represent; decoding reg.exe output as another
        // encoding would garble them and break the comparison.
        QTest::newRow("cp866") << 866u << QStringLiteral("http=прокси.corp.example:8080;https=шлюз:443");
        QTest::newRow("cp437") << 437u << QStringLiteral("büro.example:3128");
    }
    void aProxyTextBeyondAsciiSurvivesBackupAndRestore() {
        QFETCH(unsigned, codePage);
        QFETCH(QString, server);
        // Set before the guard runs its first query, so the whole round trip uses this code page.
        _emulator->setOemCodePage(codePage);
        seed(QStringLiteral("1"), server);
        QVERIFY(resultOf(_guard->disableForeignProxy()));
        QCOMPARE(_guard->memoryBackup(), (WindowsProxyState{true, server}));
        newGuard(); // the backup file alone, as after a crash
        // The new guard has no backup in memory, so this value can come only from the file.
        QCOMPARE(_guard->readProxyBackup(), (WindowsProxyState{true, server}));
        QVERIFY(resultOf(_guard->restoreSystemProxy()));
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QCOMPARE(registry(QStringLiteral("ProxyServer")), server);
    }

    void restoreRulesForPoisonedAndDeadBackups() {
        // A backup naming the own proxy: switched off and the server removed.
        seed(QStringLiteral("1"), kOwn);
        // Writes the file directly, since a guard that works as in the tests above would not save
        // its own proxy as the user's.
        writeBackup(R"({"enabled":true,"server":"http=127.0.0.1:20808;https=127.0.0.1:20808"})");
        QVERIFY(resultOf(_guard->restoreSystemProxy()));
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), QStringLiteral("0x0"));
        QCOMPARE(registry(QStringLiteral("ProxyServer")), QString("<absent>"));
        QCOMPARE(_lines, QStringList({"poisoned_proxy_backup_ignored=true", "system_proxy_restored=true"}));

        // A loopback proxy whose port is closed: its text back, switched off.
        QTcpServer probe;
        // Port 0 lets the system pick a free port; closing the listener leaves a number on which
        // nothing answers.
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        // Read before close(), after which serverPort() returns 0.
        const quint16 closedPort = probe.serverPort();
        probe.close();
        _lines.clear();
        const QString dead = QStringLiteral("127.0.0.1:%1").arg(closedPort);
        writeBackup(QStringLiteral(R"({"enabled":true,"server":"%1"})").arg(dead).toUtf8());
        QVERIFY(resultOf(_guard->restoreSystemProxy()));
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), QStringLiteral("0x0"));
        // The text is kept, so the user can switch the proxy on again once its program runs.
        QCOMPARE(registry(QStringLiteral("ProxyServer")), dead);
        QCOMPARE(
            _lines,
            QStringList({QStringLiteral("foreign_proxy_dead port=%1 restore_enabled=false").arg(closedPort),
                         "system_proxy_restored=true"}));

        // One that listens stays on; so does a mixed list, which is not checked.
        QTcpServer live;
        QVERIFY(live.listen(QHostAddress::LocalHost, 0));
        // The mixed list names the closed port first: if lists were checked like a single address,
        // this one would end up switched off. The live listener must stay open through the loop.
        for (const QString& server : {QStringLiteral("localhost:%1").arg(live.serverPort()),
                                      QStringLiteral("127.0.0.1:%1;proxy.corp:8080").arg(closedPort)}) {
            // Written anew for each server because a successful restore deletes the file.
            writeBackup(QStringLiteral(R"({"enabled":true,"server":"%1"})").arg(server).toUtf8());
            QVERIFY(resultOf(_guard->restoreSystemProxy()));
            QCOMPARE(registry(QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
            QCOMPARE(registry(QStringLiteral("ProxyServer")), server);
        }
    }

    void unusableBackupFilesCountAsNoBackup_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not json") << QByteArray("{\"enabled\":tr");
        QTest::newRow("not an object") << QByteArray("[true,null]");
        QTest::newRow("server a number") << QByteArray(R"({"enabled":true,"server":8080})");
        // A missing server makes the file unusable, while an explicit null is valid and stands for
        // an absent value.
        QTest::newRow("server missing") << QByteArray(R"({"enabled":true})");
    }
    void unusableBackupFilesCountAsNoBackup() {
        QFETCH(QByteArray, content);
        seed(QStringLiteral("1"), kForeign);
        writeBackup(content);
        QVERIFY(!_guard->readProxyBackup());
        // Reading an unusable file also deletes it, so it cannot get in the way of later starts.
        QVERIFY(!QFile::exists(_guard->proxyBackupFile()));
        QCOMPARE(_lines, QStringList{"proxy_backup_unreadable=true"});
        // enabled counts only as the JSON value true
        writeBackup(R"({"enabled":"true","server":"p:1"})");
        // The string "true" is not the boolean, so the state is read as off, but the server is
        // kept and the file is not rejected.
        QCOMPARE(_guard->readProxyBackup(), (WindowsProxyState{false, QStringLiteral("p:1")}));
    }

    // The steps build on one another: the backup made by the first failed attempt must survive
    // every failure after it and is applied only at the end.
    void failedRegistryWrites() {
        seed(QStringLiteral("0"), QString());
        // The own server value cannot be written: the attempt must fail.
        _faulty->fault = [](const QString&, const QStringList& a) -> std::optional<int> {
            return isAddOf(a, QStringLiteral("ProxyServer")) ? std::optional<int>(1) : std::nullopt;
        };
        QVERIFY(!resultOf(_guard->enableSystemProxy()));
        // The numbers are the exit codes of the two writes: ProxyEnable went through with 0,
        // ProxyServer got the 1 from the fault.
        QCOMPARE(_lines, QStringList{"system_proxy_enable_failed enable=0 server=1"});
        // The backup is present although enabling failed, so the half-made change can still be
        // undone.
        QCOMPARE(fileText(_guard->proxyBackupFile()), QByteArray(R"({"enabled":false,"server":null})"));

        // Restoring while ProxyEnable cannot be written: partial, and the backup stays for later.
        _lines.clear();
        _faulty->fault = [](const QString&, const QStringList& a) -> std::optional<int> {
            return isAddOf(a, QStringLiteral("ProxyEnable")) ? std::optional<int>(5) : std::nullopt;
        };
        QVERIFY(!resultOf(_guard->restoreSystemProxy()));
        // These are success flags, not exit codes as in the enable line. The server part succeeds
        // because the fault covers only ProxyEnable.
        QCOMPARE(_lines, QStringList{"system_proxy_restore_partial=true enable=false server=true"});
        QVERIFY(QFile::exists(_guard->proxyBackupFile()));
        QVERIFY(_guard->memoryBackup());

        // Every write refused while the own server is still there: failed, with the enable write's exit code.
        seed(QStringLiteral("1"), kOwn);
        _lines.clear();
        // Refuses deletes as well as adds, since the backup's null server is restored by a delete.
        // Queries pass, so the guard can still see that the own server is there.
        _faulty->fault = [](const QString& program, const QStringList& a) -> std::optional<int> {
            return program == systemProgram("reg.exe") && a.value(0) != QLatin1String("query")
                       ? std::optional<int>(5)
                       : std::nullopt;
        };
        QVERIFY(!resultOf(_guard->restoreSystemProxy()));
        QCOMPARE(_lines, QStringList{"system_proxy_restore_failed=5"});

        // reg.exe cannot be run at all.
        _faulty->fault = nullptr;
        // Unlike the fault above, this stops queries too, so the guard cannot read the registry
        // either.
        _emulator->setUnavailable(QStringLiteral("reg.exe"), true);
        _lines.clear();
        QVERIFY(!resultOf(_guard->restoreSystemProxy()));
        QCOMPARE(_lines.size(), 1);
        // Fixes only the start of the line and enable=false; the word between them, which names
        // the outcome, is left open.
        QVERIFY2(_lines.first().startsWith(QLatin1String("system_proxy_restore_")) &&
                     _lines.first().contains("enable=false"),
                 qPrintable(_lines.first()));
        _emulator->setUnavailable(QStringLiteral("reg.exe"), false);

        // Once reg.exe works again the original setting comes back.
        QVERIFY(resultOf(_guard->restoreSystemProxy()));
        // Off and without a server is the state seeded at the very start, not the own proxy seeded
        // halfway through.
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), QStringLiteral("0x0"));
        QCOMPARE(registry(QStringLiteral("ProxyServer")), QString("<absent>"));
        QVERIFY(!QFile::exists(_guard->proxyBackupFile()));
    }

    void aFailedDisableIsReportedAndTheFirstBackupKept() {
        seed(QStringLiteral("1"), kForeign);
        _faulty->fault = [](const QString&, const QStringList& a) -> std::optional<int> {
            return isAddOf(a, QStringLiteral("ProxyEnable")) ? std::optional<int>(1) : std::nullopt;
        };
        QVERIFY(!resultOf(_guard->disableForeignProxy()));
        // Carries the exit code from the fault and the server that stays in force.
        QCOMPARE(_lines, QStringList{"foreign_proxy_disable_failed=1 server=corp.example:8080"});
        // The user changes the proxy meanwhile; the second attempt keeps the first backup.
        _faulty->fault = nullptr;
        seed(QStringLiteral("1"), QStringLiteral("other.example:3128"));
        QVERIFY(resultOf(_guard->disableForeignProxy()));
        // The registry now names other.example, but the backup from the failed attempt still
        // counts as the original setting.
        QCOMPARE(_guard->memoryBackup(), (WindowsProxyState{true, kForeign}));
    }

    void aForeignProxyTextReachesRegExeAsOneArgument() {
        // Holds spaces, quotes and characters that cmd or a Unix shell would act on, so joining
        // the arguments into a command line would change the text or split it.
        const QString hostile =
            QStringLiteral(R"(corp.example:8080 & del /q "C:\x" %PATH% $(id) `id`;|<> ^ 'q')");
        seed(QStringLiteral("1"), hostile);
        // Enabling first moves the text into the backup, so that the restore has to write it back.
        QVERIFY(resultOf(_guard->enableSystemProxy()));
        // Leaves only the restore's commands to search below.
        _emulator->clearHistory();
        QVERIFY(resultOf(_guard->restoreSystemProxy()));
        QCOMPARE(registry(QStringLiteral("ProxyServer")), hostile);
        bool seen = false;
        for (const EmulatedCommand& command : _emulator->history()) {
            if (command.program == QLatin1String("reg.exe") &&
                isAddOf(command.arguments, QStringLiteral("ProxyServer"))) {
                // Comparing the whole list shows that the text fills exactly one element, the one
                // after "/d", with no quoting added.
                QCOMPARE(command.arguments, QStringList({"add", kInternetSettingsKey, "/v", "ProxyServer",
                                                         "/t", "REG_SZ", "/d", hostile, "/f"}));
                seen = true;
            }
        }
        // Without this the test would pass even if no such write had been made, as the loop would
        // check nothing.
        QVERIFY(seen);
    }

    void startupRecovery_data() {
        QTest::addColumn<QByteArray>("backup"); // empty: no file
        QTest::addColumn<QString>("server");    // what the registry holds, ProxyEnable 1
        QTest::addColumn<bool>("coreListens");
        QTest::addColumn<QString>("enableAfter");
        QTest::addColumn<QString>("serverAfter");
        QTest::addColumn<QStringList>("lines");
        // The own proxy in the registry is undone from the backup, so the user's server returns
        // instead of the setting just being cleared.
        QTest::newRow("backup left by a crash")
            << QByteArray(R"({"enabled":true,"server":"corp.example:8080"})") << kOwn << false << "0x1"
            << kForeign
            << QStringList{"system_proxy_restored=true", "foreign_proxy_restored server=corp.example:8080",
                           "interrupted_proxy_recovered=true"};
        // Without a backup the earlier setting is unknown, so the own proxy is switched off and
        // its server removed.
        QTest::newRow("own setting without backup, nothing on the port")
            << QByteArray() << kOwn << false << "0x0"
            << "<absent>" << QStringList{"orphaned_local_proxy_cleared=true", "system_proxy_restored=true"};
        // A listener on the port means some program may be serving that proxy, so the setting
        // stays untouched.
        QTest::newRow("own setting, something else on the port")
            << QByteArray() << kOwn << true << "0x1" << kOwn << QStringList{"foreign_proxy_on_our_port=true"};
        QTest::newRow("unreadable backup, then the orphan check")
            << QByteArray("garbage") << kOwn << false << "0x0"
            << "<absent>"
            << QStringList{"proxy_backup_unreadable=true", "orphaned_local_proxy_cleared=true",
                           "system_proxy_restored=true"};
        QTest::newRow("another program's proxy")
            << QByteArray() << kForeign << false << "0x1" << kForeign << QStringList{};
    }
    void startupRecovery() {
        QFETCH(QByteArray, backup);
        QFETCH(QString, server);
        QFETCH(bool, coreListens);
        QFETCH(QString, enableAfter);
        QFETCH(QString, serverAfter);
        QFETCH(QStringList, lines);
        seed(QStringLiteral("1"), server);
        if (!backup.isEmpty())
            writeBackup(backup);
        // Declared outside the condition so that it keeps listening until the recovery has been
        // checked.
        QTcpServer other;
        if (coreListens)
            QVERIFY(other.listen(QHostAddress::LocalHost, 20808));
        bool opened = false;
        // The callback must run in every row, even where there is nothing to recover. It refers to
        // a local variable, which is still alive because the recovery is waited for below.
        _guard->startStartupRecovery([&opened]() -> QCoro::Task<void> {
            opened = true;
            co_return;
        });
        resultOf(_guard->awaitStartupRecovery(QStringLiteral("start")));
        // Checked apart from the wait, which also returns when its time limit passes.
        QVERIFY(_guard->startupRecoveryDone());
        QVERIFY(opened);
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), enableAfter);
        QCOMPARE(registry(QStringLiteral("ProxyServer")), serverAfter);
        QCOMPARE(_lines, lines);
        QVERIFY(!QFile::exists(_guard->proxyBackupFile()));
    }

    void aSlowStartupRecoveryIsWaitedForOnlySoLong() {
        seed(QStringLiteral("1"), kOwn);
        // One reg.exe call alone takes longer than the 300 ms limit set below, so the wait must
        // run out before the recovery can finish.
        _emulator->setDelay(QStringLiteral("reg.exe"), 700ms);
        WindowsProxyGuard::Options options = guardOptions();
        options.startupRecoveryLimit = 300ms;
        newGuard(options);
        _guard->startStartupRecovery();
        resultOf(_guard->awaitStartupRecovery(QStringLiteral("stop")));
        // The phase is the text passed to the wait, here "stop".
        QCOMPARE(_lines, QStringList{"startup_recovery_timeout=true phase=stop"});
        QVERIFY(!_guard->startupRecoveryDone());
        // Giving up the wait does not cancel the recovery, which goes on in the event loop.
        QVERIFY(QTest::qWaitFor([&] { return _guard->startupRecoveryDone(); }, 10000));
        resultOf(_guard->awaitStartupRecovery(QStringLiteral("start"))); // done: no wait, no line
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), QStringLiteral("0x0"));
        // The timeout line plus the two lines of an orphaned proxy being cleared; the second wait
        // added none.
        QCOMPARE(_lines.size(), 3);
    }

    void theExitWaitsForAPendingWriteThenRestores() {
        seed(QStringLiteral("1"), kForeign);
        // Slow enough that the enabling is still under way when the exit begins.
        _emulator->setDelay(QStringLiteral("reg.exe"), 150ms);
        // Starts the write without waiting for it; tracking it is what lets the exit find it
        // through pendingProxyWrite().
        auto enabling = capture(_guard->trackProxyWrite(_guard->enableSystemProxy()));
        QVERIFY(_guard->pendingProxyWrite());
        const ExitProxyRestore outcome = resultOf(_guard->restoreForExit());
        // The exit must let the write finish first. Otherwise a late write could put the own proxy
        // back after the restore.
        QVERIFY(enabling->done);
        QVERIFY(outcome.hadProxy);
        QVERIFY(outcome.restored);
        QCOMPARE(_lines.first(), QStringLiteral("exit_waits_proxy_enable=true"));
        QVERIFY(!_guard->pendingProxyWrite());
        QCOMPARE(registry(QStringLiteral("ProxyServer")), kForeign);

        // Nothing changed: nothing to restore.
        const ExitProxyRestore nothing = resultOf(_guard->restoreForExit());
        // The first exit restore used up the backup, so the second one reports neither a proxy nor
        // a restore.
        QVERIFY(!nothing.hadProxy);
        QVERIFY(!nothing.restored);
    }

    void aRunKilledWhileTheProxyPointedAtItsCoreIsUndoneByTheNextStart() {
        // Several entries, with a space after one semicolon, so any parsing and rejoining on the
        // way would show in the final comparison.
        const QString foreign =
            QStringLiteral("http=corp.example:8080;https=secure.corp.example:8443; ftp=f:21");
        seed(QStringLiteral("1"), foreign);
        const QString state = _emulator->stateFile();
        // The same directory as in guardOptions(), handed to each run so that the later ones find
        // the backup of the first.
        const QString runtime = _dir->filePath(QStringLiteral("vpn"));

        QProcess first;
        first.start(QCoreApplication::applicationFilePath(), {"--guard-run", "enable", state, runtime});
        QVERIFY(first.waitForStarted());
        QVERIFY(QTest::qWaitFor(
            [&] {
                // Also ends when the process is gone, so an early exit is reported by the next
                // check without using up the 15 seconds.
                return first.readAllStandardOutput().contains("enabled\n") ||
                       first.state() != QProcess::Running;
            },
            15000));
        QCOMPARE(first.state(), QProcess::Running);
        QCOMPARE(registry(QStringLiteral("ProxyServer")), kOwn);
        ::kill(pid_t(first.processId()), SIGKILL);
        // SIGKILL leaves the guard no chance to restore, but the system closes the listener, so
        // the next run finds the port free.
        QVERIFY(first.waitForFinished(5000));
        QCOMPARE(first.exitStatus(), QProcess::CrashExit);
        QCOMPARE(registry(QStringLiteral("ProxyServer")), kOwn); // left behind by the crash

        QProcess second;
        second.start(QCoreApplication::applicationFilePath(), {"--guard-run", "recover", state, runtime});
        QVERIFY(second.waitForFinished(15000));
        const QByteArray output = second.readAllStandardOutput();
        QCOMPARE(second.exitCode(), 0);
        // This line marks a recovery from the backup file; an orphaned proxy without one is logged
        // differently.
        QVERIFY2(output.contains("log interrupted_proxy_recovered=true\n"), output.constData());
        QCOMPARE(registry(QStringLiteral("ProxyEnable")), QStringLiteral("0x1"));
        QCOMPARE(registry(QStringLiteral("ProxyServer")), foreign);
        QVERIFY(!QFile::exists(runtime + QStringLiteral("/proxy-backup.json")));

        // A third start finds nothing to do.
        QProcess third;
        third.start(QCoreApplication::applicationFilePath(), {"--guard-run", "recover", state, runtime});
        QVERIFY(third.waitForFinished(15000));
        // The complete output: no log line at all means that the recovery had nothing to change.
        QCOMPARE(third.readAllStandardOutput(), QByteArray("recovered true\n"));
    }

private:
    WindowsProxyGuard::Options guardOptions() {
        WindowsProxyGuard::Options options;
        options.runner = _faulty.get();
        options.runtimeDir = _dir->filePath(QStringLiteral("vpn"));
        return options;
    }
    // The new guard is built before the old one is destroyed. Both log into the same _lines, which
    // is not cleared here.
    void newGuard(std::optional<WindowsProxyGuard::Options> options = std::nullopt) {
        _guard = std::make_unique<WindowsProxyGuard>(
            systemScheduler(), [this](const QString& line) { _lines.append(line); },
            options.value_or(guardOptions()));
    }
    // An empty server removes the value, so the registry then has no ProxyServer at all. The
    // switch is given as "1" but is read back as "0x1".
    void seed(const QString& enable, const QString& server) {
        _emulator->setRegistryValue(kInternetSettingsKey, QStringLiteral("ProxyEnable"),
                                    QStringLiteral("REG_DWORD"), enable);
        if (server.isEmpty())
            _emulator->removeRegistryValue(kInternetSettingsKey, QStringLiteral("ProxyServer"));
        else
            _emulator->setRegistryValue(kInternetSettingsKey, QStringLiteral("ProxyServer"),
                                        QStringLiteral("REG_SZ"), server);
    }
    // Asks the emulator directly rather than through the runner, so faults set in _faulty do not
    // affect what a test sees.
    QString registry(const QString& name) const {
        return _emulator->registryValue(kInternetSettingsKey, name).value_or(QStringLiteral("<absent>"));
    }
    void writeBackup(const QByteArray& content) {
        // The guard may not have created its directory yet when a test plants a file there.
        QDir().mkpath(_dir->filePath(QStringLiteral("vpn")));
        QFile file(_guard->proxyBackupFile());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    // Declared in order of dependence, so destruction in reverse order also takes the guard before
    // the runner, emulator and directory it uses.
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<WindowsCommandEmulator> _emulator;
    std::unique_ptr<FaultyRunner> _faulty;
    std::unique_ptr<WindowsProxyGuard> _guard;
    QStringList _lines;
};

namespace {

int run(int argc, char** argv) {
    // Must exist before either branch: the helper mode runs its event loop and attaches the
    // listener to it, and the tests ask it for the path of this executable.
    QCoreApplication app(argc, argv);
    // Five arguments are the program, the switch, the mode, the state file and the runtime
    // directory. Anything else goes on to Qt Test with its usual options.
    if (argc == 5 && qstrcmp(argv[1], "--guard-run") == 0)
        return guardRun(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                        QString::fromLocal8Bit(argv[4]));
    ProxyGuardTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

} // namespace

int main(int argc, char** argv) {
    // What escapes ends the program with its reason rather than an abort.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "test_proxy_guard: %s\n", e.what());
        return 1;
    }
}
#include "test_proxy_guard.moc"
