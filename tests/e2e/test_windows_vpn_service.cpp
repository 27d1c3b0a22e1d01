// The runtime backend on the whole road: the stand-in core started by the application (behind the
// system proxy in the emulated registry, or with a TUN adapter) or by the core service, a v2ray node
// whose exit address the trace service reports, and every way a start can end: accepted, exit timeout,
// wrong exit, missing core, cancelled at each stage, and a core that dies during or after the start.

#include "platform/administrators_folder.h"
#include "platform/command_runner.h"
#include "platform/core_program.h"
#include "platform/stand_in/windows_command_emulator.h"
#include "platform/system_programs.h"
#include "runtime/core_asset.h"
#include "runtime/windows_service_client.h"
#include "runtime/windows_vpn_service.h"
#include "services/preference_store.h"
#include "support/await_task.h"
#include "support/captive_portal.h"
#include "support/open_file_refusal.h"
#include "support/process_state.h"
#include "support/service_runner.h"
#include "support/test_internet.h"
#include "support/tun_footprint.h"
#include "support/tunnel_nodes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

const QString kNode = plan::node(1);
const QString kForeign = QStringLiteral("corp.example:8080");
const QString kOwn = QStringLiteral("http=127.0.0.1:20808;https=127.0.0.1:20808");

QString corePath() {
    return qEnvironmentVariable("TAVRIN_CORE_PROGRAM");
}

// The real core's newest build where one is built, else the stand-in with its TUN capture.
QString tunCorePath() {
    const QString real = qEnvironmentVariable("TAVRIN_REAL_CORE_PROGRAM");
    return QFile::exists(real) ? real : corePath();
}

// The core service program with a core (the stand-in unless given); environment: NAME=VALUE settings it
// runs with.
class ServiceProcess {
public:
    explicit ServiceProcess(const QStringList& environment = {}, const QString& core = corePath())
        : _runner(qEnvironmentVariable("TAVRIN_SERVICE_PROGRAM"), core) {
        for (const QString& setting : environment)
            _runner.environment().insert(setting.section('=', 0, 0), setting.section('=', 1));
        _started = _runner.start();
    }
    bool started() const { return _started; }
    // Stops the service process in its tracks (connections wait unanswered), and lets it go on.
    void freeze() { ::kill(pid_t(_runner.process().processId()), SIGSTOP); }
    void thaw() { ::kill(pid_t(_runner.process().processId()), SIGCONT); }
    QString socketPath() const { return _runner.socketPath(); }
    QString configPath() const { return _runner.configPath(); }
    // Lets other users reach the socket (the service's folder and the socket are open to them).
    bool openToOtherUsers() const {
        return QFile::setPermissions(_runner.root(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                         QFileDevice::ExeOwner | QFileDevice::ExeOther);
    }

    // The live processes the service started: the cores it runs.
    QList<qint64> children() {
        const qint64 service = _runner.process().processId();
        QList<qint64> found;
        for (const LiveProcess& process : liveProcesses())
            if (process.parent == service)
                found << process.pid;
        return found;
    }

private:
    ServiceRunner _runner;
    bool _started = false;
};

// The application as another account runs it: a child of this program (so the service admits its image)
// that takes that account's uid, sends one line to the service and stays until it is killed.
class OtherUsersClient {
public:
    OtherUsersClient(const QString& socketPath, const QByteArray& line, uid_t uid = 65534) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath);
        std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
        int reply[2];
        if (::pipe2(reply, O_CLOEXEC) != 0)
            return;
        _pid = ::fork();
        if (_pid == 0) {
            // Only system calls from here on: the child of a threaded program.
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 ||
                ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::send(fd, line.constData(), std::size_t(line.size()), MSG_NOSIGNAL) != line.size())
                ::_exit(1);
            ::shutdown(fd, SHUT_WR);
            char buffer[256];
            for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
                (void)!::write(reply[1], buffer, std::size_t(n));
            ::close(reply[1]);
            for (;;)
                ::pause();
        }
        ::close(reply[1]);
        char buffer[256];
        for (ssize_t n; _pid > 0 && (n = ::read(reply[0], buffer, sizeof buffer)) > 0;)
            _reply.append(buffer, n);
        ::close(reply[0]);
    }
    ~OtherUsersClient() { end(); }
    OtherUsersClient(const OtherUsersClient&) = delete;
    OtherUsersClient& operator=(const OtherUsersClient&) = delete;

    QByteArray reply() const { return _reply; }
    void end() {
        if (_pid > 0) {
            ::kill(_pid, SIGKILL);
            ::waitpid(_pid, nullptr, 0);
        }
        _pid = -1;
    }

private:
    pid_t _pid = -1;
    QByteArray _reply;
};

// Passes every command to the emulator, except that the elevated start of the service installer waits
// for a user who never answers the prompt (and then declines, without the emulator, which may be gone).
class UnansweredPromptRunner final : public CommandRunner {
public:
    CommandRunner* inner = nullptr;
    bool holdPrompt = false;
    bool failRegistryWrites = false;
    // The elevation test cannot be run.
    bool administratorCheckThrows = false;
    // The next registry write takes this long.
    std::optional<Millis> slowNextRegistryWrite;
    int slowRegistryWrites = 0;
    // Registry commands wait while set, as in an application that has ended.
    bool registryFrozen = false;

    QCoro::Task<CommandResult> run(QString program, QStringList arguments, Millis timeLimit,
                                   QStringList environment) override {
        if (administratorCheckThrows && program == systemProgram("net.exe"))
            throw CommandError(CommandError::Kind::FailedToStart, QStringLiteral("net.exe"));
        const bool registry = program == systemProgram("reg.exe");
        while (registry && registryFrozen)
            co_await systemScheduler().sleep(50ms);
        if (registry && arguments.value(0) == QLatin1String("add") && slowNextRegistryWrite) {
            ++slowRegistryWrites;
            co_await systemScheduler().sleep(*std::exchange(slowNextRegistryWrite, std::nullopt));
        }
        if (failRegistryWrites && program == systemProgram("reg.exe") &&
            arguments.value(0) == QLatin1String("add")) {
            CommandResult denied;
            denied.exitCode = 1;
            denied.standardError = "ERROR: Access is denied.\r\n";
            co_return denied;
        }
        if (holdPrompt && arguments.join(' ').contains(QLatin1String("-Verb RunAs"))) {
            co_await systemScheduler().sleep(std::chrono::seconds(4));
            CommandResult declined;
            declined.exitCode = 1;
            co_return declined;
        }
        co_return co_await inner->run(std::move(program), std::move(arguments), timeLimit,
                                      std::move(environment));
    }
};

// Outlives every backend: an installer left waiting goes on after its test.
UnansweredPromptRunner g_runner;

} // namespace

class WindowsVpnServiceTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        QVERIFY2(QFile::exists(corePath()), "TAVRIN_CORE_PROGRAM is not set");
        _trace = std::make_unique<TraceProcess>();
        QVERIFY(_trace->started());
    }

    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        qputenv("TAVRIN_PROGRAM_DATA", _dir->filePath("programdata").toUtf8());
        _emulator = std::make_unique<WindowsCommandEmulator>(_dir->filePath("machine.json"));
        _emulator->setRegistryValue(kInternetSettingsKey, "ProxyEnable", "REG_DWORD", "0x1");
        _emulator->setRegistryValue(kInternetSettingsKey, "ProxyServer", "REG_SZ", kForeign);
        _store = std::make_unique<PreferenceStore>(_dir->filePath("preferences.json"));
        g_runner.inner = _emulator.get();
        g_runner.holdPrompt = false;
        g_runner.failRegistryWrites = false;
        g_runner.administratorCheckThrows = false;
        g_runner.slowNextRegistryWrite.reset();
        g_runner.slowRegistryWrites = 0;
        g_runner.registryFrozen = false;
        qunsetenv("TAVRIN_CORE_EXIT_AFTER");
        qunsetenv("TAVRIN_CORE_REFUSE_STALE_ADAPTER");
        qunsetenv("TAVRIN_CORE_IGNORE_SIGTERM");
    }

    void cleanup() {
        if (_backend) {
            resultOf(_backend->settled());
            resultOf(_backend->stopVpn(), 30s);
        }
        _backend.reset();
        _service.reset();
        // The exit tests stop a core while it starts; a stand-in stopped so leaves its capture.
        if (removeLeftoverStandInCapture())
            qInfo("a stand-in core stopped while it started left its capture; removed");
        _node.reset();
        _store.reset();
        _emulator.reset();
        _dir.reset();
    }

    void systemProxyStartCarriesTrafficAndStopRestores() {
        startNode();
        newBackend();
        QSignalSpy words(&_backend->statusStream(), &RuntimeStatusStream::statusWord);

        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), VpnStartBudget{}), 30s)));
        // True only after the trace service saw the node's address through the core.
        QVERIFY(hasLine(QStringLiteral("use_proxy=true got=%1 allowed=true").arg(kNode)));
        QVERIFY(hasLine("core_mode=system_proxy"));
        QCOMPARE(registry("ProxyServer"), kOwn);
        QCOMPARE(registry("ProxyEnable"), QStringLiteral("0x1"));
        QVERIFY(_backend->coreProcessId() > 0);
        QCOMPARE(_backend->mode(), std::optional<QString>(QStringLiteral("system_proxy")));
        const QString config = QDir(_dir->filePath("vpn")).filePath("config.json");
        QVERIFY(QFile::exists(config));
        QCOMPARE(QFileInfo(config).permissions() & (QFile::ReadGroup | QFile::ReadOther),
                 QFile::Permissions());
        QVERIFY(resultOf(_backend->isRunning()));
        QCOMPARE(resultOf(_backend->checkPublicIp()), PublicIpCheckResult::address(kNode));
        // While a core is configured the direct probe stays away; the probes go through the core.
        QCOMPARE(resultOf(_backend->probeNodeTcp(kNode, 1000ms)), std::optional<bool>());
        {
            CaptivePortal captive;
            QVERIFY(captive.ok());
            const std::optional<int> delay = resultOf(_backend->measureDelay(6000ms));
            QVERIFY2(delay && *delay >= 1, qPrintable(logText()));
            QCOMPARE(captive.requests().size(), 2);
            QCOMPARE(captive.requests().at(1).peer, kNode);
            QVERIFY(hasLine("ping_probe mode=system_proxy ok=true ms="));
        }
        const std::optional<NodeHandshakeResult> handshake = resultOf(_backend->measureNodeHandshake(kNode));
        QVERIFY(handshake && handshake->ms && *handshake->ms >= 1);
        QCOMPARE(resultOf(_backend->measureNodeHandshake(plan::node(7))),
                 std::optional(NodeHandshakeResult::notPingTarget()));
        // Without the captive host the system-proxy mode gives no time and no error.
        QCOMPARE(resultOf(_backend->measureDelay(6000ms)), std::optional<int>());
        QVERIFY(QTest::qWaitFor([&] { return words.count() >= 1; }, 2000));
        QCOMPARE(words.at(0).at(0).toString(), QStringLiteral("connected"));

        const qint64 pid = _backend->coreProcessId();
        QVERIFY(resultOf(_backend->stopVpn(), 30s));
        QCOMPARE(registry("ProxyServer"), kForeign);
        QCOMPARE(registry("ProxyEnable"), QStringLiteral("0x1"));
        QVERIFY(!QFile::exists(config));
        QVERIFY(!processAlive(pid));
        QVERIFY(!resultOf(_backend->isRunning()));
        QCOMPARE(_backend->probePort(), std::optional<int>());
        QCOMPARE(resultOf(_backend->measureNodeHandshake(kNode)), std::optional<NodeHandshakeResult>());
        QCOMPARE(resultOf(_backend->measureDelay(6000ms)), std::optional<int>());
        QCOMPARE(resultOf(_backend->probeNodeTcp(kNode, 1000ms)), std::optional<bool>(true));
        QVERIFY(QTest::qWaitFor([&] { return words.count() >= 2; }, 2000));
        QCOMPARE(words.at(1).at(0).toString(), QStringLiteral("disconnected"));
        QCOMPARE(words.count(), 2);
        QVERIFY(!_backend->snapshot().lastStartFailure);
        QVERIFY(!logText().contains(_node->link()));
        QCOMPARE(resultOf(_backend->checkPublicIp()), PublicIpCheckResult::address(kHomeAddress.toString()));
    }

    // A second start without a stop runs after the first and first takes its tunnel down.
    void secondStartReplacesTheFirstTunnel() {
        startNode();
        newBackend();
        auto first = capture(_backend->startVpn(_node->link(), std::nullopt));
        auto second = capture(_backend->startVpn(_node->link(), std::nullopt));
        QVERIFY(QTest::qWaitFor([&] { return first->done; }, 30000));
        QVERIFY(*first->value);
        QVERIFY(!second->done);
        const qint64 firstCore = _backend->coreProcessId();
        QVERIFY(QTest::qWaitFor([&] { return second->done; }, 30000));
        QVERIFY(*second->value);
        QVERIFY(!processAlive(firstCore));
        QVERIFY(processAlive(_backend->coreProcessId()));
        QCOMPARE(registry("ProxyServer"), kOwn);
        QVERIFY(resultOf(_backend->stopVpn(), 30s));
        // The backup still holds the setting from before the first start.
        QCOMPARE(registry("ProxyServer"), kForeign);
    }

    // A stop whose proxy restore fails says so, and keeps the backup for the next try.
    void failedRestoreFailsTheStop() {
        startNode();
        newBackend();
        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 30s)));
        g_runner.failRegistryWrites = true;
        QVERIFY(!resultOf(_backend->stopVpn(), 30s));
        QCOMPARE(registry("ProxyServer"), kOwn);
        QCOMPARE(_backend->coreProcessId(), 0);
        g_runner.failRegistryWrites = false;
        QVERIFY(resultOf(_backend->stopVpn(), 30s));
        QCOMPARE(registry("ProxyServer"), kForeign);
    }

    void failedStartsTellTheirKind_data() {
        QTest::addColumn<bool>("nodeUp");
        QTest::addColumn<QStringList>("allowed");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("line");
        // Without a node the probes get no answer at all while the core runs: an exit timeout.
        QTest::newRow("node down") << false << QStringList{kNode} << int(VpnStartFailure::exitTimeout)
                                   << "wait_ip_end reason=budgetExhausted";
        // An answer with a wrong address is a plain failure.
        QTest::newRow("exit not allowed") << true << QStringList{plan::node(9)}
                                          << int(VpnStartFailure::startFailed) << "external_ip_check=false";
    }
    void failedStartsTellTheirKind() {
        QFETCH(bool, nodeUp);
        QFETCH(QStringList, allowed);
        QFETCH(int, kind);
        QFETCH(QString, line);
        if (nodeUp)
            startNode();
        newBackend();
        _backend->updateExitPolicy(allowed, {kNode});
        QSignalSpy words(&_backend->statusStream(), &RuntimeStatusStream::statusWord);

        QVERIFY(!resultOf(
            _backend->startVpn(nodeUp ? _node->link() : deadLink(), VpnStartBudget{2000ms, true}), 30s));
        QCOMPARE(int(*_backend->snapshot().lastStartFailure), kind);
        QVERIFY2(hasLine(line), qPrintable(logText()));
        QCOMPARE(registry("ProxyServer"), kForeign);
        QCOMPARE(_backend->coreProcessId(), 0);
        QVERIFY(!QFile::exists(QDir(_dir->filePath("vpn")).filePath("config.json")));
        QTest::qWait(50);
        QCOMPARE(words.count(), 0);
    }

    void missingCoreEndsTheStart() {
        newBackend(_dir->filePath("nowhere/sing-box"));
        QVERIFY(!resultOf(_backend->startVpn(deadLink(), std::nullopt), 30s));
        QVERIFY(hasLine("core_bundled_file_missing=true"));
        QVERIFY(hasLine("core_missing=true"));
        QVERIFY(!hasLine("system_proxy_enabled"));
        QCOMPARE(*_backend->snapshot().lastStartFailure, VpnStartFailure::startFailed);
        QCOMPARE(registry("ProxyServer"), kForeign);
    }

    // A stop at each kind of stage: the start yields false and names the stage, nothing is left behind.
    void stopCancelsAtEveryStage_data() {
        QTest::addColumn<QString>("stage");
        QTest::newRow("queued") << "queued";
        QTest::newRow("service_install") << "service_install";
        QTest::newRow("admin_check") << "admin_check";
        QTest::newRow("system_proxy") << "system_proxy";
        QTest::newRow("tun") << "tun";
    }
    void stopCancelsAtEveryStage() {
        QFETCH(QString, stage);
        // The installer needs a program to start; the user never answers its prompt.
        const auto service =
            absentService(stage == "service_install" ? qEnvironmentVariable("TAVRIN_SERVICE_PROGRAM")
                                                     : _dir->filePath("missing/service"));
        if (stage == "tun")
            _emulator->setElevated(true);
        newBackend({}, service);
        resultOf(_backend->settled());
        g_runner.holdPrompt = stage == "service_install";
        if (stage == "admin_check")
            _emulator->setDelay("net.exe", 3s); // the stop waits for it: only the installer is cut short

        // The node is down, so an attempt waits for its exit until the stop comes.
        auto first = capture(_backend->startVpn(deadLink(), VpnStartBudget{20s, true}));
        std::shared_ptr<Captured<bool>> queued;
        if (stage == "queued")
            queued = capture(_backend->startVpn(deadLink(), std::nullopt));
        const QString waitFor = stage == "service_install" ? QStringLiteral("routing_mode=")
                                : stage == "admin_check"   ? QStringLiteral("core_integrity_check=")
                                                           : QStringLiteral("core_process_started=true");
        QVERIFY2(QTest::qWaitFor([&] { return logText().contains(waitFor); }, 15000), qPrintable(logText()));
        QTest::qWait(300);
        auto stop = capture(_backend->stopVpn());
        QVERIFY2(QTest::qWaitFor([&] { return first->done; }, 10000), qPrintable(logText().right(3000)));
        QVERIFY(!first->error);
        QVERIFY(!*first->value);
        if (queued) {
            QVERIFY(QTest::qWaitFor([&] { return queued->done; }, 10000));
            QVERIFY(!*queued->value);
        }
        QVERIFY(QTest::qWaitFor([&] { return stop->done; }, 15000));
        QVERIFY(*stop->value);
        QVERIFY2(
            hasLine("start_cancelled stage=" + (stage == "queued" ? QStringLiteral("system_proxy") : stage)),
            qPrintable(logText()));
        if (queued)
            QVERIFY(hasLine("start_cancelled stage=queued"));
        QVERIFY(!_backend->snapshot().lastStartFailure);
        QCOMPARE(registry("ProxyServer"), kForeign);
        QCOMPARE(_backend->coreProcessId(), 0);
        QVERIFY(!QFile::exists(QDir(_backend->runtimeDir()).filePath("config.json")));
        _emulator->setDelay("net.exe", 0ms);
        // The installer goes on by itself (the prompt, then its polls); the next test must not join it.
        QVERIFY(!resultOf(service->ensureInstalled(), 30s));
    }

    void coreDyingDuringTheExitWaitFailsQuietly() {
        qputenv("TAVRIN_CORE_EXIT_AFTER", "1");
        qputenv("TAVRIN_CORE_EXIT_CODE", "3");
        newBackend();
        QSignalSpy words(&_backend->statusStream(), &RuntimeStatusStream::statusWord);
        QVERIFY(!resultOf(_backend->startVpn(deadLink(), VpnStartBudget{6000ms, true}), 30s));
        QVERIFY2(hasLine("core_process_stopped=3"), qPrintable(logText()));
        QVERIFY(hasLine("core_exit_during_start=true"));
        // The core had gone, so the missing exit is no exit timeout.
        QCOMPARE(*_backend->snapshot().lastStartFailure, VpnStartFailure::startFailed);
        QCOMPARE(registry("ProxyServer"), kForeign);
        QTest::qWait(50);
        QCOMPARE(words.count(), 0);
        qunsetenv("TAVRIN_CORE_EXIT_CODE");
    }

    void coreDyingAfterTheStartSendsError() {
        startNode();
        newBackend();
        QSignalSpy words(&_backend->statusStream(), &RuntimeStatusStream::statusWord);
        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 30s)));
        QCOMPARE(registry("ProxyServer"), kOwn);
        ::kill(pid_t(_backend->coreProcessId()), SIGKILL);
        QVERIFY(QTest::qWaitFor([&] { return words.count() >= 2; }, 10000));
        QCOMPARE(words.at(1).at(0).toString(), QStringLiteral("error"));
        QVERIFY(logText().contains(QRegularExpression("core_process_stopped=-?[0-9]+\\b")));
        QCOMPARE(registry("ProxyServer"), kForeign);
        QCOMPARE(_backend->coreProcessId(), 0);
    }

    // A killed TUN core left its adapter behind, which the next core refuses: the own TUN attempt fails,
    // the stale adapters are removed, and the second attempt carries the tunnel.
    void staleAdapterIsRemovedBeforeTheTunRetry() {
        startNode();
        _emulator->setElevated(true);
        newBackend();
        resultOf(_backend->settled());
        // The elevated core's folder is the administrators'.
        const QString folder = _backend->runtimeDir();
        QCOMPARE(folder, administratorsFolderPath());
        const QString marker = QDir(folder).filePath("tun-adapter.json");
        QDir().mkpath(folder);
        QFile stale(marker);
        QVERIFY(stale.open(QIODevice::WriteOnly));
        stale.write(R"({"friendly_name":"sing-tun Tunnel","pid":1})");
        stale.close();
        _emulator->addAdapterMarkerFolder(folder);
        qputenv("TAVRIN_CORE_REFUSE_STALE_ADAPTER", "1");

        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 40s)));
        const QString text = logText();
        const auto refused = text.indexOf("core_exit_during_start=true");
        const auto removed = text.indexOf("stale_tun_cleanup exit=0", refused);
        QVERIFY2(refused > 0 && removed > refused, qPrintable(text));
        QVERIFY(text.indexOf("core_mode=tun", removed) > removed);
        QVERIFY(!text.contains("tun_attempt_failed=true"));
        QVERIFY(hasLine(QStringLiteral("use_proxy=false got=%1 allowed=true").arg(kNode)));
        QCOMPARE(registry("ProxyEnable"), QStringLiteral("0x0"));
        QVERIFY(QFile::exists(marker)); // the running core's own adapter

        QVERIFY(resultOf(_backend->stopVpn(), 30s));
        QVERIFY(!QFile::exists(marker));
        QCOMPARE(registry("ProxyEnable"), QStringLiteral("0x1"));
        QCOMPARE(registry("ProxyServer"), kForeign);
    }

    void serviceRunsTheCoreWithTun() {
        startNodeAndService(tunCorePath());
        QSignalSpy words(&_backend->statusStream(), &RuntimeStatusStream::statusWord);
        QVERIFY(orPrintsTheLog(
            startWithTunInTime([&] { return resultOf(_backend->startVpn(_node->link(), std::nullopt), 40s); },
                               [&] { return resultOf(_backend->stopVpn(), 30s); },
                               [&] { return _backend->sessionLog().lines(); })));
        QVERIFY(hasLine("core_via_service=true"));
        QVERIFY(hasLine("core_mode=service_tun"));
        // Carried by the TUN: a direct check leaves from the node.
        QVERIFY(hasLine(QStringLiteral("use_proxy=false got=%1 allowed=true").arg(kNode)));
        QVERIFY(_backend->coreViaService());
        QCOMPARE(_backend->coreProcessId(), 0);
        QVERIFY(!QFile::exists(QDir(_dir->filePath("vpn")).filePath("config.json")));
        QVERIFY(resultOf(_backend->isRunning()));
        // A foreign proxy would divert traffic around the adapter.
        QCOMPARE(registry("ProxyEnable"), QStringLiteral("0x0"));
        // In a TUN mode a failed delay probe is an error (no captive host here).
        QVERIFY_THROWS_EXCEPTION(WindowsDelayProbeFailed, resultOf(_backend->measureDelay(6000ms)));
        QVERIFY(hasLine("ping_probe mode=tun ok=false ms=-"));

        QVERIFY(resultOf(_backend->stopVpn(), 30s));
        QVERIFY(hasLine("service_core_stopped=true clean=true"));
        QCOMPARE(registry("ProxyEnable"), QStringLiteral("0x1"));
        QCOMPARE(registry("ProxyServer"), kForeign);
        QVERIFY(!resultOf(_backend->isRunning()));
        QCOMPARE(resultOf(_backend->checkPublicIp()), PublicIpCheckResult::address(kHomeAddress.toString()));
    }

    // Another account's tunnel runs under the service: the start goes on to the own-process modes and
    // says why, and neither the stop nor the exit touch that tunnel.
    void anotherUsersServiceTunnelIsPassedOver() {
        startNodeAndService();
        QVERIFY(_service->openToOtherUsers());
        // A tunnel of local proxy inbounds only: it captures none of this test's traffic.
        const QByteArray document =
            R"({"log":{"level":"warn"},"inbounds":[{"type":"mixed","tag":"mixed-in","listen":"127.0.0.1",)"
            R"("listen_port":20899}],"outbounds":[{"type":"direct","tag":"direct"}],"route":{"final":"direct"}})";
        OtherUsersClient other(_service->socketPath(), "START " + document.toBase64() + "\n");
        QCOMPARE(other.reply(), QByteArray("OK\n"));
        const QList<qint64> othersCore = _service->children();
        QCOMPARE(othersCore.size(), 1);

        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 40s)));
        QVERIFY(hasLine("service_unavailable reason=other_user_core"));
        QVERIFY(!logText().contains("service_core_start_failed"));
        QVERIFY(hasLine("core_mode=system_proxy"));
        QVERIFY(!_backend->coreViaService());
        QVERIFY(resultOf(_backend->stopVpn(), 30s));
        QCOMPARE(_service->children(), othersCore);

        // A STOP from here finds nothing of ours: it counts as done and leaves that tunnel alone, which
        // STATUS does not report as ours either.
        WindowsServiceClient probe(makeLocalSocketTransport(_service->socketPath()), &g_runner);
        QVERIFY(resultOf(probe.stopCore()));
        QVERIFY(probe.stopCoreDetached());
        QVERIFY(!resultOf(probe.isCoreRunning()));
        QCOMPARE(_service->children(), othersCore);

        // Once that account's client has gone its tunnel is replaced as any other.
        other.end();
        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 40s)));
        QVERIFY(hasLine("core_mode=service_tun"));
        QVERIFY(!processAlive(othersCore.first()));
    }

    // The service's core ends at once: its START fails rather than answering "OK", and the start goes on
    // to the own-process modes.
    void aServiceCoreThatEndsAtOnceFailsTheServicePath() {
        startNode();
        // The service's wait for its core is long enough that the stand-in ends within it on a loaded
        // machine; the end is seen as it comes.
        _service = std::make_unique<ServiceProcess>(
            QStringList{"TAVRIN_CORE_EXIT_AFTER=0.001", "TAVRIN_SERVICE_CORE_SETTLE_MS=30000"});
        QVERIFY(_service->started());
        newBackend({}, std::make_shared<WindowsServiceClient>(
                           makeLocalSocketTransport(_service->socketPath()), &g_runner));
        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 60s)));
        QVERIFY(hasLine("service_core_start_failed=true"));
        QVERIFY(!logText().contains("core_via_service=true"));
        QVERIFY(hasLine("core_mode=system_proxy"));
        QVERIFY(!_backend->coreViaService());
        QVERIFY(_service->children().isEmpty());
    }

    void aLeftoverConfigurationIsRemovedAtStartUp() {
        // As a crashed run leaves it: the document with the node's credentials beside the core copy.
        _backend.reset();
        QVERIFY(QDir().mkpath(_dir->filePath("vpn")));
        QFile leftover(_dir->filePath("vpn/config.json"));
        QVERIFY(leftover.open(QIODevice::WriteOnly));
        leftover.write(R"({"outbounds":[{"type":"vless","uuid":"secret"}]})");
        leftover.close();
        newBackend();
        QVERIFY(!leftover.exists());
    }

    // A start reads the core copy's digest once, through the handle it then holds until the core
    // runs: a new copy, the copy checked earlier in this run, and a copy changed since (read once as
    // found, replaced, and read once more through the new hold) all start the checked bytes.
    void eachStartReadsTheCoreCopyOnce() {
        startNode();
        newBackend();
        const QString copy = QDir(_dir->filePath("vpn")).filePath(coreProgramFileName());
        auto readsOfAStart = [&] {
            const int before = CoreAsset::copyDigestReads();
            const bool started = resultOf(_backend->startVpn(_node->link(), std::nullopt), 30s);
            const int reads = CoreAsset::copyDigestReads() - before;
            resultOf(_backend->stopVpn(), 30s);
            return started ? reads : -1;
        };
        QCOMPARE(readsOfAStart(), 1);
        QVERIFY(hasLine("core_integrity_check=true"));
        QCOMPARE(readsOfAStart(), 1);
        QVERIFY(hasLine("core_integrity_check=cached"));
        QFile changed(copy);
        QVERIFY(changed.open(QIODevice::WriteOnly | QIODevice::Truncate));
        changed.write("#!/bin/sh\necho swapped\n");
        changed.close();
        QCOMPARE(readsOfAStart(), 2);
        QCOMPARE(CoreAsset::fileDigest(copy), std::optional<QString>(CoreAsset::fileDigest(corePath())));
    }

    void resetDeletesTheRuntimeFolder() {
        startNode();
        newBackend();
        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 30s)));
        QVERIFY(resultOf(_backend->reset(), 30s));
        // The log was closed before its folder went (the removal refuses an open file, as Windows does).
        QVERIFY2(_removal.refused().isEmpty(), qPrintable(_removal.refused().join(' ')));
        QVERIFY(!QFileInfo::exists(_dir->filePath("vpn")));
        QCOMPARE(_backend->sessionLog().lines().size(), 1);
        QVERIFY(_backend->sessionLog().lines().first().endsWith("windows_vpn_reset=true"));
        QVERIFY(!_backend->sessionLog().fileOpen());
        // The next start copies and checks the core again, and logs into a new diag.log.
        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 30s)));
        QVERIFY(hasLine("core_integrity_check=true"));
        QFile diag(_dir->filePath("vpn/diag.log"));
        QVERIFY(diag.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(diag.readAll());
        QCOMPARE(text.count("=== session "), 1);
        QVERIFY(text.contains("core_integrity_check=true"));
        QVERIFY(!text.contains("windows_vpn_reset=true"));
    }

    // A start whose cascade throws after the core copy was checked lets the copy go, so a reset after
    // it removes the whole folder although Windows deletes no open file.
    void aStartThatThrowsLetsTheCheckedCoreGo() {
        newBackend();
        resultOf(_backend->settled());
        g_runner.administratorCheckThrows = true;
        auto start = capture(_backend->startVpn(deadLink(), std::nullopt));
        QVERIFY(QTest::qWaitFor([&] { return start->done; }, 30000));
        QVERIFY(start->error);
        QVERIFY(hasLine("core_integrity_check=true"));
        QVERIFY(resultOf(_backend->reset(), 30s));
        QVERIFY2(_removal.refused().isEmpty(), qPrintable(_removal.refused().join(' ')));
        QVERIFY(!QFileInfo::exists(_dir->filePath("vpn")));
    }

    // A reset whose proxy restore failed keeps the backup, and the next start-up gives the user's own
    // settings back from it; everything else in the folder goes.
    void aResetAfterAFailedRestoreKeepsTheBackup() {
        startNode();
        newBackend();
        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 30s)));
        QCOMPARE(registry("ProxyServer"), kOwn);
        g_runner.failRegistryWrites = true;
        QVERIFY(!resultOf(_backend->reset(), 30s));
        QCOMPARE(registry("ProxyServer"), kOwn);
        const QDir folder(_dir->filePath("vpn"));
        QVERIFY2(_removal.refused().isEmpty(), qPrintable(_removal.refused().join(' ')));
        QCOMPARE(folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("proxy-backup.json")});

        g_runner.failRegistryWrites = false;
        _backend.reset();
        newBackend();
        resultOf(_backend->settled());
        QCOMPARE(registry("ProxyServer"), kForeign);
        QCOMPARE(registry("ProxyEnable"), QStringLiteral("0x1"));
    }

    // A clean quit while a start switches the system proxy on: the start is cut short, and neither the
    // exit nor what the start still does afterwards leaves the configuration document (it carries the
    // node's credentials) behind, even though the start's own clean-up never runs once the application
    // has ended.
    void exitWhileTheSystemProxyIsSwitchedOnLeavesNoDocument() {
        startNode();
        newBackend();
        resultOf(_backend->settled());
        g_runner.slowNextRegistryWrite = 1500ms;
        auto start = capture(_backend->startVpn(_node->link(), std::nullopt));
        QVERIFY(QTest::qWaitFor([&] { return g_runner.slowRegistryWrites > 0; }, 15000));
        const ExitPreparation outcome = resultOf(_backend->prepareForExit(), 10s);
        QVERIFY(!outcome.hadCore);
        const QString config = QDir(_dir->filePath("vpn")).filePath("config.json");
        g_runner.registryFrozen = true;
        QTest::qWait(500);
        QVERIFY(!QFile::exists(config));
        g_runner.registryFrozen = false;
        QVERIFY(QTest::qWaitFor([&] { return start->done; }, 30000));
        QVERIFY(!start->error && !*start->value);
        QVERIFY(!QFile::exists(config));
        QCOMPARE(_backend->coreProcessId(), 0);
        QCOMPARE(registry("ProxyServer"), kForeign);
    }

    // The exit comes while the service still launches the core of a START: the exit counts that core
    // and sends its STOP, which the service carries out after the START, so no core (and no adapter)
    // outlives the application.
    void exitDuringAServiceStartStopsItsCore() {
        startNode();
        // The START is held about 0.6 s (the launch pause and the wait for a new core to last), long
        // enough for the exit to come while it is held, and short enough that the exit's STOP behind it
        // still fits in the exit's 2 s core limit on a busy machine.
        _service = std::make_unique<ServiceProcess>(
            QStringList{"TAVRIN_SERVICE_LAUNCH_DELAY_MS=500", "TAVRIN_SERVICE_CORE_SETTLE_MS=100"});
        QVERIFY(_service->started());
        newBackend({}, std::make_shared<WindowsServiceClient>(
                           makeLocalSocketTransport(_service->socketPath()), &g_runner));
        auto start = capture(_backend->startVpn(_node->link(), std::nullopt));
        // The service holds the START's document: its core is being launched.
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(_service->configPath()); }, 20000));
        const ExitPreparation outcome = resultOf(_backend->prepareForExit(), 10s);
        QVERIFY2(hasLine("service_core_stopped=true"), qPrintable(logText()));
        QVERIFY(outcome.hadCore);
        QVERIFY(outcome.coreStopped);
        WindowsServiceClient probe(makeLocalSocketTransport(_service->socketPath()), &g_runner);
        QVERIFY(!resultOf(probe.isCoreRunning()));
        QVERIFY(_service->children().isEmpty());
        QVERIFY(QTest::qWaitFor([&] { return start->done; }, 30000));
        QVERIFY(!start->error && !*start->value);
        QVERIFY(!resultOf(probe.isCoreRunning()));
        QVERIFY(_service->children().isEmpty());
    }

    void exitPreparationWithoutTunnel() {
        newBackend();
        resultOf(_backend->settled());
        QCOMPARE(resultOf(_backend->prepareForExit(), 10s), ExitPreparation{});
        QVERIFY(hasLine(
            "app_exit_prepared had_proxy=false proxy_restored=false had_core=false core_stopped=false"));
        QCOMPARE(registry("ProxyServer"), kForeign);
    }

    // A core that ignores the terminate request is killed within the exit's core limit.
    void exitPreparationKillsAStubbornCore() {
        startNode();
        qputenv("TAVRIN_CORE_IGNORE_SIGTERM", "1");
        newBackend();
        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 30s)));
        const qint64 pid = _backend->coreProcessId();
        // Which limit ended the stop is in the outcome: a core not killed by the exit's core limit is
        // left running (core_stopped=false); resultOf's 10 s only guards against a hang.
        const ExitPreparation outcome = resultOf(_backend->prepareForExit(), 10s);
        QCOMPARE(outcome, (ExitPreparation{true, true, true, true, false}));
        QVERIFY(hasLine("core_process_stopped=true"));
        QVERIFY(QTest::qWaitFor([&] { return !processAlive(pid); }, 3000));
        QCOMPARE(registry("ProxyServer"), kForeign);
    }

    // The service's core runs but nothing answers through it: no own-process mode is tried.
    void silentServiceTunnelSkipsTheOwnModes() {
        startNodeAndService();
        QVERIFY(!resultOf(_backend->startVpn(deadLink(), VpnStartBudget{2000ms, true}), 40s));
        QVERIFY(hasLine("service_path_failed=true"));
        QVERIFY(hasLine("mode_cascade_skipped reason=exit_unreachable"));
        QVERIFY(!logText().contains("core_integrity_check"));
        QVERIFY(!logText().contains("core_process_started"));
        QCOMPARE(*_backend->snapshot().lastStartFailure, VpnStartFailure::exitTimeout);
        QVERIFY(!_backend->coreViaService());
        QCOMPARE(registry("ProxyServer"), kForeign);
        QCOMPARE(registry("ProxyEnable"), QStringLiteral("0x1"));
    }

    // A service that no longer answers: the exit gives up on its STOP after the core limit.
    void exitPreparationGivesUpOnAHangingService() {
        startNodeAndService();
        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 40s)));
        _service->freeze();
        // The frozen service never answers: only the exit's core limit ends the STOP (its log line below).
        const ExitPreparation outcome = resultOf(_backend->prepareForExit(), 10s);
        QCOMPARE(outcome, (ExitPreparation{true, true, true, false, false}));
        QVERIFY(hasLine("exit_core_stop_timeout=true"));
        QVERIFY(
            hasLine("app_exit_prepared had_proxy=true proxy_restored=true had_core=true core_stopped=false"));
        // The worker's STOP goes on by itself and is answered once the service runs again.
        _service->thaw();
        QVERIFY(QTest::qWaitFor([&] { return logText().contains("service_core_stopped="); }, 15000));
    }

    // The exit's STOP goes from a thread of its own, and the service takes it from the application.
    void exitPreparationStopsTheServiceCore() {
        startNodeAndService();
        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 40s)));
        QVERIFY(_backend->coreViaService());
        const ExitPreparation outcome = resultOf(_backend->prepareForExit(), 10s);
        QVERIFY2(hasLine("service_core_stopped=true"), qPrintable(logText()));
        QCOMPARE(outcome, (ExitPreparation{true, true, true, true, false}));
        WindowsServiceClient probe(makeLocalSocketTransport(_service->socketPath()), &g_runner);
        QVERIFY(!resultOf(probe.isCoreRunning()));
    }

    void exitPreparationRestoresAndStops() {
        startNode();
        newBackend();
        QVERIFY(orPrintsTheLog(resultOf(_backend->startVpn(_node->link(), std::nullopt), 30s)));
        const qint64 pid = _backend->coreProcessId();
        const ExitPreparation outcome = resultOf(_backend->prepareForExit(), 10s);
        QCOMPARE(outcome, (ExitPreparation{true, true, true, true, false}));
        QCOMPARE(registry("ProxyServer"), kForeign);
        QVERIFY(!processAlive(pid));
        QVERIFY(
            hasLine("app_exit_prepared had_proxy=true proxy_restored=true had_core=true core_stopped=true"));
        QVERIFY(!resultOf(_backend->startVpn(_node->link(), std::nullopt)));
        QVERIFY(hasLine("start_refused app_exiting=true"));
    }

private:
    // A node, the core service and a backend whose client talks to that service.
    void startNodeAndService(const QString& core = corePath()) {
        startNode();
        _service = std::make_unique<ServiceProcess>(QStringList(), core);
        QVERIFY(_service->started());
        newBackend({}, std::make_shared<WindowsServiceClient>(
                           makeLocalSocketTransport(_service->socketPath()), &g_runner));
    }
    void startNode() {
        _node = std::make_unique<V2rayNode>(V2rayNode::Vless, kNode);
        QVERIFY2(_node->started(), qPrintable(_node->error()));
    }
    // A node address where nothing listens.
    static QString deadLink() {
        return QStringLiteral(
            "vless://0b6f2f4e-6d0c-4f7a-9a51-2f8e3c1d7b90@203.0.113.2:443?type=ws&security=tls"
            "&sni=n2.nodes.tavrin.test&host=n2.nodes.tavrin.test&path=%2Fws#dead");
    }
    void newBackend(const QString& core = {}, std::shared_ptr<WindowsServiceClient> client = {}) {
        WindowsVpnService::Options options;
        options.runner = &g_runner;
        options.store = _store.get();
        options.runtimeDir = _dir->filePath("vpn");
        options.bundledCoreProgram = core.isEmpty() ? corePath() : core;
        // The build's digest is the run folder's core's, which may be the real one.
        options.coreDigest = CoreAsset::fileDigest(corePath()).value_or(QString());
        // No service unless the test runs one: the socket does not exist, and neither does the program
        // to install (an installer the user declines would poll for 7.5 s before it gives up).
        options.serviceClient = client ? client : absentService(_dir->filePath("missing/tavrin_vpn_service"));
        options.removeFolder = _removal.function();
        _backend = std::make_unique<WindowsVpnService>(options);
    }
    std::shared_ptr<WindowsServiceClient> absentService(const QString& program) {
        return std::make_shared<WindowsServiceClient>(makeLocalSocketTransport(_dir->filePath("none.sock")),
                                                      &g_runner, systemScheduler(), program);
    }
    QString registry(const QString& name) const {
        return _emulator->registryValue(kInternetSettingsKey, name).value_or(QStringLiteral("<none>"));
    }
    QString logText() const { return _backend ? _backend->sessionLog().lines().join('\n') : QString(); }
    // The whole log when OK is false: a failure message alone is cut short.
    bool orPrintsTheLog(bool ok) {
        if (!ok)
            qWarning().noquote() << "the log:\n"
                                 << logText() << '\n'
                                 << (_node ? _node->report() : QString()) << '\n'
                                 << _trace->report();
        return ok;
    }
    // Prints the whole log when the line is missing.
    bool hasLine(const QString& fragment) const {
        const bool found = logText().contains(fragment);
        if (!found)
            qWarning().noquote() << "missing" << fragment << "in\n" << logText();
        return found;
    }

    std::unique_ptr<TraceProcess> _trace;
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<WindowsCommandEmulator> _emulator;
    std::unique_ptr<PreferenceStore> _store;
    std::unique_ptr<V2rayNode> _node;
    std::unique_ptr<ServiceProcess> _service;
    std::unique_ptr<WindowsVpnService> _backend;
    OpenFileRefusingRemoval _removal;
};

QTEST_GUILESS_MAIN(WindowsVpnServiceTest)
#include "test_windows_vpn_service.moc"
