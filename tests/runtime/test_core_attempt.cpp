// One own-core attempt's order with fake steps; the digest-checked core copy; the core process with
// its two output streams, its exit and its stop.

#include "platform/core_program.h"
#include "runtime/core_asset.h"
#include "runtime/core_attempt.h"
#include "runtime/core_launch.h"
#include "runtime/core_process.h"
#include "runtime/windows_vpn_service.h"
#include "support/await_task.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

const QString kAllowed = QStringLiteral("203.0.113.1");

// Scripts what the fake steps report. By default each step succeeds but no exit address is given,
// so a row that expects acceptance has to set address.
struct AttemptScript {
    bool enableOk = true;
    bool configOk = true;
    bool startOk = true;
    QString address{};    // "" for no answer
    QString stopDuring{}; // a step after which the start counts as cancelled
};

// Records the order in which runCoreAttempt calls its steps. The step functions capture this
// object by pointer, so it must stay in place and alive until the attempt has finished.
struct FakeAttempt {
    VirtualTime* time;
    AttemptScript script{};
    bool cancelled = false;
    QStringList trace{};

    QCoro::Task<void> step(QString name) {
        trace << name;
        co_await time->sleep(50ms);
        // Set after the pause, so the step itself still completes and the stop is seen only by
        // checks made after it.
        if (script.stopDuring == name)
            cancelled = true;
    }
    CoreAttemptSteps steps() {
        CoreAttemptSteps s;
        s.cancelled = [this] { return cancelled; };
        s.stopCore = [this]() -> QCoro::Task<void> { co_await step("stop_core"); };
        s.restoreProxy = [this]() -> QCoro::Task<bool> {
            co_await step("restore_proxy");
            co_return true;
        };
        s.disableForeignProxy = [this]() -> QCoro::Task<bool> {
            co_await step("disable_foreign");
            co_return true;
        };
        s.enableSystemProxy = [this]() -> QCoro::Task<bool> {
            co_await step("enable_proxy");
            co_return script.enableOk;
        };
        s.prepareConfig = [this](QString mode) -> QCoro::Task<bool> {
            co_await step("config " + mode);
            co_return script.configOk;
        };
        s.startCore = [this]() -> QCoro::Task<bool> {
            co_await step("start_core");
            co_return script.startOk;
        };
        // An empty script address becomes nullopt, the case of no answer, which isAllowed refuses
        // just as it does a wrong address.
        s.waitForExit = [this](bool useProxy) -> QCoro::Task<std::optional<QString>> {
            co_await step(useProxy ? "wait proxy" : "wait direct");
            co_return script.address.isEmpty() ? std::nullopt : std::optional<QString>(script.address);
        };
        s.isAllowed = [](const std::optional<QString>& a) { return a == kAllowed; };
        s.accept = [this](bool useProxy) -> QCoro::Task<void> {
            co_await step(useProxy ? "accept proxy" : "accept direct");
        };
        s.reject = [this] { trace << "reject"; };
        return s;
    }
};

// An unreadable or absent file gives the same empty array as an empty one, so the tests compare
// the result with non-empty content.
QByteArray readAll(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

Q_DECLARE_METATYPE(AttemptScript)

class CoreAttemptTest : public QObject {
    Q_OBJECT
private slots:
    // Each row's trace is the exact call order, so an extra or missing step fails as much as a
    // misplaced one. The system proxy mode turns the proxy on before the configuration is made;
    // the tun mode first restores the proxy and disables the foreign one. When the exit wait gives
    // no allowed address, the core is stopped before the proxy is restored.
    void attempt_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<AttemptScript>("script");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("trace");

        QTest::newRow("system proxy accepted")
            << "system_proxy" << AttemptScript{.address = kAllowed} << true
            << "stop_core, enable_proxy, config system_proxy, start_core, wait proxy, accept proxy";
        QTest::newRow("tun accepted") << "tun" << AttemptScript{.address = kAllowed} << true
                                      << "stop_core, restore_proxy, disable_foreign, config tun, start_core, "
                                         "wait direct, accept direct";
        QTest::newRow("wrong exit: rejected, core stopped, proxy restored")
            << "system_proxy" << AttemptScript{.address = "198.51.100.1"} << false
            << "stop_core, enable_proxy, config system_proxy, start_core, wait proxy, reject, stop_core, "
               "restore_proxy";
        QTest::newRow("no exit answer")
            << "tun" << AttemptScript{} << false
            << "stop_core, restore_proxy, disable_foreign, config tun, start_core, "
               "wait direct, reject, stop_core, restore_proxy";
        QTest::newRow("configuration fails") << "system_proxy" << AttemptScript{.configOk = false} << false
                                             << "stop_core, enable_proxy, config system_proxy, restore_proxy";
        // The allowed address is set here but never asked for: a failed start ends the attempt
        // before the wait. The clean-up restores the proxy without a second stop_core.
        QTest::newRow("core does not start")
            << "system_proxy" << AttemptScript{.startOk = false, .address = kAllowed} << false
            << "stop_core, enable_proxy, config system_proxy, start_core, restore_proxy";
        QTest::newRow("system proxy cannot be set: no core")
            << "system_proxy" << AttemptScript{.enableOk = false, .address = kAllowed} << false
            << "stop_core, enable_proxy, restore_proxy";
        // The stop comes before any proxy step has run, so there is nothing to undo and even
        // restore_proxy is absent.
        QTest::newRow("stopped during the first core stop")
            << "system_proxy" << AttemptScript{.address = kAllowed, .stopDuring = "stop_core"} << false
            << "stop_core";
        // Here the proxy steps have already run, so restore_proxy follows although the core was
        // never started.
        QTest::newRow("stopped during configuration: no core started")
            << "tun" << AttemptScript{.address = kAllowed, .stopDuring = "config tun"} << false
            << "stop_core, restore_proxy, disable_foreign, config tun, restore_proxy";
        // Allowed address after a stop request: false and no acceptance; the cascade cleans up.
        QTest::newRow("stopped during the exit wait")
            << "system_proxy" << AttemptScript{.address = kAllowed, .stopDuring = "wait proxy"} << false
            << "stop_core, enable_proxy, config system_proxy, start_core, wait proxy";
    }
    void attempt() {
        QFETCH(QString, mode);
        QFETCH(AttemptScript, script);
        QFETCH(bool, result);
        QFETCH(QString, trace);
        VirtualTime time;
        FakeAttempt fake{&time, script};
        auto run = capture(runCoreAttempt(mode, fake.steps()));
        // Each traced step except reject takes 50 ms of virtual time; the longest row has eight
        // such steps, 400 ms, well inside the 5 s given here.
        time.advanceUntil([&] { return run->done; }, 5s, 10ms);
        QVERIFY(run->done && !run->error);
        QCOMPARE(fake.trace.join(", "), trace);
        QCOMPARE(*run->value, result);
    }

    void coreCopy() {
        QTemporaryDir dir;
        const QString bundled = dir.filePath("bundle/" + coreProgramFileName());
        QDir().mkpath(dir.filePath("bundle"));
        const QByteArray program = "#!/bin/sh\necho core\n";
        QStringList lines;
        CoreAsset asset([&](const QString& l) { lines << l; },
                        {dir.filePath("vpn"), bundled, CoreAsset::digestOf(program)});
        // The verified flag is shared by the whole process and not held by one asset, so it is
        // cleared before use; left set from earlier work, it could turn a full check into a cached
        // one.
        CoreAsset::processVerified() = false;

        QVERIFY(!asset.prepare());
        QCOMPARE(lines.takeLast(), "core_bundled_file_missing=true");

        // Another digest: never copied, and an old copy is not used either.
        QVERIFY(writeFile(bundled, "#!/bin/sh\necho other\n"));
        QVERIFY(QDir().mkpath(dir.filePath("vpn")));
        QVERIFY(writeFile(asset.target(), "old copy"));
        QVERIFY(!asset.prepare());
        QCOMPARE(lines.takeLast(), "core_integrity_check=false");
        QCOMPARE(readAll(asset.target()), "old copy");

        QVERIFY(writeFile(bundled, program));
        QCOMPARE(asset.prepare(), asset.target());
        QCOMPARE(lines.takeLast(), "core_integrity_check=true");
        QCOMPARE(readAll(asset.target()), program);
        QVERIFY(QFileInfo(asset.target()).permissions().testFlag(QFileDevice::ExeOwner));
        QVERIFY(!QFileInfo(asset.target()).permissions().testFlag(QFileDevice::WriteOther));
        QVERIFY(asset.verifyBeforeLaunch(asset.target()));

        QCOMPARE(asset.prepare(), asset.target());
        QCOMPARE(lines.takeLast(), "core_integrity_check=cached");

        // A copy changed after the check is caught before the launch and replaced at the next start.
        QVERIFY(writeFile(asset.target(), "#!/bin/sh\necho swapped\n"));
        QVERIFY(!asset.verifyBeforeLaunch(asset.target()));
        // This prepare logs "true" and not "cached": once the changed copy has been found, the
        // earlier result no longer counts and the bundled program is copied over it.
        QCOMPARE(asset.prepare(), asset.target());
        QCOMPARE(lines.takeLast(), "core_integrity_check=true");
        QCOMPARE(readAll(asset.target()), program);

        // Deleted copy: hashed and copied again.
        QVERIFY(QFile::remove(asset.target()));
        QCOMPARE(asset.prepare(), asset.target());
        QCOMPARE(lines.takeLast(), "core_integrity_check=true");

        // A build without a digest runs nothing.
        CoreAsset none({}, {dir.filePath("vpn2"), bundled, QStringLiteral("-")});
        CoreAsset::processVerified() = false;
        QVERIFY(!none.prepare());
        QVERIFY(!none.verifyBeforeLaunch(asset.target()));
    }

    void probeCredentials() {
        QSet<QString> seen;
        for (int i = 0; i < 50; ++i) {
            const QString password = newProbePassword();
            // 32 digits of 4 bits each make 128 bits; at that length a repeat among 50 random
            // passwords is not to be expected, so the set must end up holding all 50.
            QCOMPARE(password.size(), 32);
            QVERIFY2(QRegularExpression("^[0-9a-f]{32}$").match(password).hasMatch(), qPrintable(password));
            seen.insert(password);
        }
        QCOMPARE(seen.size(), 50);
        const int port = allocateLoopbackPort();
        // Excluding kFallbackProbePort shows that a port was really obtained and not the fallback
        // returned.
        QVERIFY(port > 0 && port < 65536 && port != kFallbackProbePort);
        QTcpServer again; // closed again, so the core can bind it
        QVERIFY(again.listen(QHostAddress::LocalHost, quint16(port)));
    }

    // The configuration holds credentials: the user alone may read it, an old one is replaced whole, a
    // failed write leaves nothing half-written, and it is gone once removed.
    void configFile() {
        QTemporaryDir dir;
        const QString folder = dir.filePath("vpn");
        // Only the path is kept from this first result; the returned object is gone at the end of
        // the statement, and the checks below show that the file outlives it.
        const QString path = writeCoreConfig(folder, Json{{"log", {{"level", "info"}}}}).path;
        QCOMPARE(path, QDir(folder).filePath("config.json"));
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup |
                                                QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                                QFileDevice::WriteOther | QFileDevice::ExeOther;
        QVERIFY(QFileInfo(path).permissions().testFlag(QFileDevice::ReadOwner));
        QVERIFY(!(QFileInfo(path).permissions() & others));
        const CoreConfigFile second = writeCoreConfig(folder, Json{{"inbounds", Json::array()}});
        QCOMPARE(second.path, path);
        QVERIFY(second.hold);
        // The first document is 24 bytes and this one 15, so bytes left over from writing into the
        // old file would show in the comparison, as would a merged "log" entry.
        QCOMPARE(readAll(path), R"({"inbounds":[]})");

        QVERIFY(writeFile(dir.filePath("not-a-folder"), "x"));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 writeCoreConfig(dir.filePath("not-a-folder"), Json::object()));

        removeCoreConfig(path);
        QVERIFY(!QFile::exists(path));
        removeCoreConfig(path); // already gone: nothing happens
    }

    // Whoever made a link on the runtime folder's path chooses where the document and the core go, and
    // what a reset deletes: the document is never written through one, and the reset removes a link
    // itself without entering it.
    void linksOnTheRuntimeFolder_data() {
        QTest::addColumn<QString>("link");    // below the temporary folder, made to lead to "elsewhere"
        QTest::addColumn<QString>("runtime"); // the runtime folder, below the temporary folder
        QTest::addColumn<bool>("written");
        QTest::newRow("no link") << QString() << "app/vpn" << true;
        QTest::newRow("the runtime folder is a link") << "app/vpn"
                                                      << "app/vpn" << false;
        QTest::newRow("a folder above it is a link") << "app"
                                                     << "app/vpn" << false;
        // The folder is real here and only the file name is a link, so writing succeeds: the link
        // is replaced by a regular file instead of being followed.
        QTest::newRow("config.json is a link") << "app/vpn/config.json"
                                               << "app/vpn" << true;
    }
    void linksOnTheRuntimeFolder() {
        QFETCH(QString, link);
        QFETCH(QString, runtime);
        QFETCH(bool, written);
        QTemporaryDir dir;
        const QString elsewhere = dir.filePath("elsewhere");
        // The link's destination has its own vpn folder, so with app as the link the path app/vpn
        // does resolve. A refusal then comes from the link and not from a missing folder.
        QVERIFY(QDir().mkpath(elsewhere + "/vpn"));
        QVERIFY(writeFile(elsewhere + "/kept.txt", "not ours"));
        QVERIFY(writeFile(elsewhere + "/vpn/kept.txt", "not ours"));
        if (!link.isEmpty()) {
            QVERIFY(QDir().mkpath(QFileInfo(dir.filePath(link)).absolutePath()));
            // A link named like the document leads to a file, the others to a folder, so each has
            // the kind of target that following it would need.
            QVERIFY(QFile::link(link.endsWith(".json") ? elsewhere + "/kept.txt" : elsewhere,
                                dir.filePath(link)));
        }
        const QString folder = dir.filePath(runtime);
        // The session log and the proxy backup, both written before any core: not through a link either.
        RuntimeSessionLog log(folder);
        awaitTask(log.ensureDiagFile());
        // In the row without a link nothing but elsewhere exists below the temporary folder, so
        // opening the log has to create app/vpn as well.
        QCOMPARE(log.fileOpen(), written);
        WindowsProxyGuard guard(systemScheduler(), {}, WindowsProxyGuard::Options{nullptr, folder});
        QCOMPARE(guard.writeProxyBackup(WindowsProxyState{true, QStringLiteral("corp.example:8080")}),
                 written);
        // Both places are checked because the landing spot depends on the link: app/vpn as a link
        // would lead to elsewhere, app as a link to elsewhere/vpn.
        for (const char* name : {"diag.log", "proxy-backup.json"})
            QVERIFY(!QFile::exists(elsewhere + "/" + name) && !QFile::exists(elsewhere + "/vpn/" + name));
        if (written) {
            const CoreConfigFile file = writeCoreConfig(folder, Json{{"log", Json::object()}});
            QCOMPARE(readAll(file.path), R"({"log":{}})");
            QVERIFY(!QFileInfo(file.path).isSymLink());
        } else {
            QVERIFY_THROWS_EXCEPTION(std::runtime_error, writeCoreConfig(folder, Json::object()));
            QVERIFY(!QFile::exists(elsewhere + "/config.json") &&
                    !QFile::exists(elsewhere + "/vpn/config.json"));
        }
        // A link inside the runtime folder too, then the reset's removal.
        if (written && !QFileInfo(folder).isSymLink())
            QVERIFY(QFile::link(elsewhere, folder + "/inner"));
        QVERIFY(WindowsVpnService::removeRuntimeFolder(dir.filePath("app"), {}));
        // exists() follows a link to its target, so isSymLink() is asked as well: it still sees a
        // link whose target is gone.
        QVERIFY(!QFileInfo::exists(dir.filePath("app")) && !QFileInfo(dir.filePath("app")).isSymLink());
        QCOMPARE(readAll(elsewhere + "/kept.txt"), "not ours");
        QCOMPARE(readAll(elsewhere + "/vpn/kept.txt"), "not ours");
    }

    void takeLines_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QByteArray>("rest");
        QTest::newRow("lf and crlf") << QByteArray("a\nb\r\nc") << QStringList{"a", "b"} << QByteArray("c");
        QTest::newRow("invalid utf-8 replaced")
            << QByteArray("ok \xff\xfe end\n") << QStringList{QString("ok \uFFFD\uFFFD end")} << QByteArray();
        QTest::newRow("no line yet") << QByteArray("partial") << QStringList{} << QByteArray("partial");
        QTest::newRow("empty lines kept for the caller")
            << QByteArray("\n\n") << QStringList{"", ""} << QByteArray();
    }
    void takeLines() {
        QFETCH(QByteArray, input);
        QFETCH(QStringList, lines);
        QFETCH(QByteArray, rest);
        // takeLines cuts the finished lines out of its argument and leaves the rest there: from
        // "a\nb\r\nc" it returns a and b, and input becomes c. The remainder stays undecoded
        // bytes, so a character split between two reads is decoded only when its line is complete.
        QCOMPARE(CoreProcess::takeLines(input), lines);
        QCOMPARE(input, rest);
    }

    // Both streams are read as the process writes them, the last unterminated line included, and the
    // exit code arrives once, after the lines.
    void processOutputAndExit() {
        QStringList lines;
        QList<int> exits;
        CoreProcess core(
            systemScheduler(), [&](const QString& l) { lines << l; },
            [&](int code) {
                exits << code;
                // Goes into the same list as the output, so its being last proves that all the
                // lines came before the exit.
                lines << "exit";
            });
        ProcessJob job;
        resultOf(core.start("/bin/sh",
                            {"-c",
                             "printf 'out1\\n'; printf 'err1\\n' >&2; printf '   \\n'; printf 'bad \\377\\n';"
                             " printf 'tail' >&2; exit 3"},
                            QDir::tempPath(), job));
        QTRY_COMPARE(exits, QList<int>{3});
        // Output and error are separate streams, so their relative order is not fixed and only the
        // presence of each line is checked.
        QVERIFY(lines.contains("out1"));
        QVERIFY(lines.contains("err1"));
        QVERIFY(lines.contains(QString("bad \uFFFD")));
        QVERIFY(lines.contains("tail"));
        QVERIFY(!lines.contains("   ")); // blank after masking: dropped
        QCOMPARE(lines.last(), "exit");
        QVERIFY(!core.running());
    }

    void processStartFailure() {
        CoreProcess core(systemScheduler(), {}, {});
        ProcessJob job;
        // Both callbacks are empty, so the failure shows only as the exception that comes out of
        // awaiting start.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                                 resultOf(core.start("/nonexistent/sing-box", {}, QDir::tempPath(), job)));
    }

    // A core that ignores the request to terminate is killed after the limit; the child has its own
    // process group, so nothing of it is tied to the terminal's group.
    void stopKillsAfterTheLimit() {
        QList<int> exits;
        QStringList lines;
        VirtualTime time;
        CoreProcess core(
            time, [&](const QString& l) { lines << l; }, [&](int code) { exits << code; });
        ProcessJob job;
        resultOf(core.start("/bin/sh", {"-c", "trap '' TERM; echo ready; while :; do sleep 1; done"},
                            QDir::tempPath(), job));
        QTRY_COMPARE(lines, QStringList{"ready"}); // the trap is in place
        const qint64 pid = core.processId();
        QVERIFY(pid > 0);
        QFile stat(QString("/proc/%1/stat").arg(pid));
        QVERIFY(stat.open(QIODevice::ReadOnly));
        const QList<QByteArray> fields = stat.readAll().split(' ');
        // The fields of the stat file begin with process id, name, state, parent and process
        // group, so the group has index 4. Splitting at spaces works because the shell's name
        // holds none.
        QCOMPARE(fields.value(4).toLongLong(), pid); // process group = its own id
        // The limit on the virtual clock: the terminate request alone, however long it is given on the
        // real one, ends nothing; the kill comes at the limit and not a moment before.
        auto stop = capture(core.stop(300ms));
        time.advance(299ms);
        // This wait is in real time, so the event loop runs and could deliver an exit if the
        // terminate request had ended the process.
        QTest::qWait(300);
        QVERIFY(!stop->done);
        QVERIFY(core.running());
        time.advance(1ms);
        // The last virtual millisecond makes 299 + 1 = 300 and brings the kill, but the process
        // dies in real time, so the result has to be waited for.
        QTRY_VERIFY(stop->done);
        QVERIFY(!core.running());
        QCOMPARE(exits.size(), 1);
    }
};

QTEST_GUILESS_MAIN(CoreAttemptTest)
#include "test_core_attempt.moc"
