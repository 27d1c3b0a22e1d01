// The runtime folder an elevated application uses (the administrators', not the user's), decided once
// the elevation test has answered; the start-up recovery and the reset over both folders.

#include "platform/administrators_folder.h"
#include "platform/pipe_transport.h"
#include "platform/stand_in/windows_command_emulator.h"
#include "platform/system_programs.h"
#include "runtime/runtime_folder.h"
#include "runtime/windows_proxy_guard.h"
#include "runtime/windows_service_client.h"
#include "runtime/windows_vpn_service.h"
#include "support/await_task.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

const QString kForeign = QStringLiteral("proxy.corp.example:8080");
const QString kBackupName = QStringLiteral("proxy-backup.json");

struct Owner {
    uid_t uid = 1;
    mode_t mode = 0;
};

Owner ownerOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return {};
    return {st.st_uid, mode_t(st.st_mode & 07777)};
}

QString environmentValue(const QString& name) {
    for (const QString& entry : systemProgramEnvironment()) {
        if (entry.startsWith(name + u'='))
            return entry.mid(name.size() + 1);
    }
    return {};
}

void writeFile(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

} // namespace

class RuntimeFolderTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        qputenv("TAVRIN_PROGRAM_DATA", _dir->filePath("programdata").toUtf8());
        QDir().mkpath(_dir->filePath("programdata"));
        _emulator = std::make_unique<WindowsCommandEmulator>(_dir->filePath("machine.json"));
        _emulator->setRegistryValue(kInternetSettingsKey, "ProxyEnable", "REG_DWORD", "0x0");
        _emulator->setRegistryValue(kInternetSettingsKey, "ProxyServer", "REG_SZ", kForeign);
    }

    void cleanup() {
        if (_backend)
            resultOf(_backend->settled());
        _backend.reset();
        _emulator.reset();
        setSystemProgramElevation(false, {});
        _dir.reset();
    }

    void folderFollowsTheElevationTest_data() {
        QTest::addColumn<bool>("elevated");
        QTest::newRow("elevated") << true;
        QTest::newRow("not elevated") << false;
    }
    void folderFollowsTheElevationTest() {
        QFETCH(bool, elevated);
        int tests = 0;
        RuntimeFolder folder(userFolder(), [&]() -> QCoro::Task<bool> {
            ++tests;
            co_return elevated;
        });
        QVERIFY(folder.path().isEmpty());
        // Two at once (the start-up and a start): one test, one answer.
        auto first = capture(folder.resolve());
        auto second = capture(folder.resolve());
        QVERIFY(QTest::qWaitFor([&] { return first->done && second->done; }, 5000));
        resultOf(folder.resolve());
        QCOMPARE(tests, 1);
        QCOMPARE(folder.elevated(), elevated);

        const QString administrators = adminFolder();
        QCOMPARE(folder.path(), elevated ? administrators : userFolder());
        QCOMPARE(folder.otherPath(), elevated ? userFolder() : administrators);
        if (elevated) {
            for (const QString& level : {QFileInfo(administrators).absolutePath(), administrators,
                                         administrators + QStringLiteral("/temp")}) {
                const Owner owner = ownerOf(level);
                QCOMPARE(owner.uid, uid_t(0));
                QCOMPARE(owner.mode, mode_t(0700));
            }
        } else {
            QVERIFY(!QFileInfo::exists(administrators)); // a plain run makes nothing there
        }
        // The system programs compile in the administrators' temporary folder, never in the user's.
        QCOMPARE(environmentValue("TEMP"),
                 elevated ? QDir::toNativeSeparators(administrators + QStringLiteral("/temp"))
                          : QDir::toNativeSeparators(QDir::tempPath()));
        QCOMPARE(environmentValue("TMP"), environmentValue("TEMP"));
    }

    // The user's programs may add folders to the program-data folder: one made there beforehand is
    // taken over, and one that is a link is never used.
    void administratorsFolderMadeBeforehand_data() {
        QTest::addColumn<bool>("link");
        QTest::newRow("open folder of the user's") << false;
        QTest::newRow("link to the user's folder") << true;
    }
    void administratorsFolderMadeBeforehand() {
        QFETCH(bool, link);
        const QString product = _dir->filePath("programdata/Tavrin VPN");
        const QString elsewhere = _dir->filePath("elsewhere");
        QVERIFY(QDir().mkpath(elsewhere));
        if (link) {
            QVERIFY(QFile::link(elsewhere, product));
        } else {
            QVERIFY(QDir().mkpath(product));
            QVERIFY(::chown(QFile::encodeName(product).constData(), 1000, 1000) == 0);
            QVERIFY(::chmod(QFile::encodeName(product).constData(), 0777) == 0);
        }
        RuntimeFolder folder(userFolder(), []() -> QCoro::Task<bool> { co_return true; });
        resultOf(folder.resolve());
        QVERIFY(folder.elevated());
        if (link) {
            // No folder at all rather than one the user chose: nothing is written, the user's neither.
            QVERIFY(folder.path().isEmpty());
            QVERIFY(QDir(elsewhere).isEmpty());
        } else {
            QCOMPARE(folder.path(), adminFolder());
            const Owner owner = ownerOf(product);
            QCOMPARE(owner.uid, uid_t(0));
            QCOMPARE(owner.mode, mode_t(0700));
        }
    }

    // A crash leaves a backup in the folder of its run; the next start-up restores it whatever kind of
    // run it is, writes its own log in its own folder only, and leaves no backup in either.
    void startUpRecoversTheBackupOfEitherFolder_data() {
        QTest::addColumn<bool>("crashedElevated");
        QTest::addColumn<bool>("nowElevated");
        QTest::newRow("elevated crash, plain start") << true << false;
        QTest::newRow("plain crash, elevated start") << false << true;
        QTest::newRow("elevated crash, elevated start") << true << true;
        QTest::newRow("plain crash, plain start") << false << false;
    }
    void startUpRecoversTheBackupOfEitherFolder() {
        QFETCH(bool, crashedElevated);
        QFETCH(bool, nowElevated);
        const QString crashed = crashedElevated ? madeAdminFolder() : userFolder();
        writeFile(QDir(crashed).filePath(kBackupName),
                  R"({"enabled":true,"server":")" + kForeign.toUtf8() + R"("})");
        _emulator->setElevated(nowElevated);
        newBackend();
        resultOf(_backend->settled());

        QVERIFY2(logText().contains("interrupted_proxy_recovered=true"), qPrintable(logText()));
        QCOMPARE(registry("ProxyEnable"), QStringLiteral("0x1"));
        QCOMPARE(registry("ProxyServer"), kForeign);
        QVERIFY(!QFileInfo::exists(QDir(userFolder()).filePath(kBackupName)));
        QVERIFY(!QFileInfo::exists(QDir(adminFolder()).filePath(kBackupName)));
        const QString own = nowElevated ? adminFolder() : userFolder();
        const QString other = nowElevated ? userFolder() : adminFolder();
        QCOMPARE(_backend->runtimeDir(), own);
        QVERIFY(QFileInfo::exists(QDir(own).filePath("diag.log")));
        QVERIFY(!QFileInfo::exists(QDir(other).filePath("diag.log")));
        // The construction's adapter removal ran with the right temporary folder.
        QVERIFY2(logText().contains("stale_tun_cleanup exit=0"), qPrintable(logText()));
    }

    // Two runs changed the setting and neither restored it: the older backup is the setting from before
    // the first change.
    void olderOfTwoBackupsIsRestored_data() {
        QTest::addColumn<bool>("userFolderOlder");
        QTest::newRow("user's older") << true;
        QTest::newRow("administrators' older") << false;
    }
    void olderOfTwoBackupsIsRestored() {
        QFETCH(bool, userFolderOlder);
        const QString older = QDir(userFolderOlder ? userFolder() : madeAdminFolder()).filePath(kBackupName);
        const QString newer = QDir(userFolderOlder ? madeAdminFolder() : userFolder()).filePath(kBackupName);
        writeFile(older, R"({"enabled":true,"server":")" + kForeign.toUtf8() + R"("})");
        writeFile(newer, R"({"enabled":false,"server":null})");
        QFile file(older);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(
            file.setFileTime(QDateTime::currentDateTime().addSecs(-600), QFileDevice::FileModificationTime));
        file.close();

        WindowsProxyGuard guard(systemScheduler(), {}, WindowsProxyGuard::Options{_emulator.get()});
        guard.setRuntimeFolders(userFolder(), adminFolder(), false);
        const std::optional<WindowsProxyState> backup = guard.readProxyBackup();
        QVERIFY(backup);
        QVERIFY(backup->enabled);
        QCOMPARE(backup->server, kForeign);
        guard.deleteProxyBackup();
        QVERIFY(!QFileInfo::exists(older));
        QVERIFY(!QFileInfo::exists(newer));
    }

    // An elevated run's backup lands in the administrators' folder, never in the user's.
    void elevatedBackupIsTheAdministrators() {
        _emulator->setRegistryValue(kInternetSettingsKey, "ProxyEnable", "REG_DWORD", "0x1");
        RuntimeFolder folder(userFolder(), []() -> QCoro::Task<bool> { co_return true; });
        resultOf(folder.resolve());
        WindowsProxyGuard guard(systemScheduler(), {}, WindowsProxyGuard::Options{_emulator.get()});
        guard.setRuntimeFolders(folder.path(), folder.otherPath(), folder.elevated());
        QVERIFY(resultOf(guard.disableForeignProxy()));
        QVERIFY(QFileInfo::exists(QDir(adminFolder()).filePath(kBackupName)));
        QVERIFY(!QFileInfo::exists(userFolder()));
        QVERIFY(resultOf(guard.restoreSystemProxy()));
        QCOMPARE(registry("ProxyEnable"), QStringLiteral("0x1"));
    }

    // The reset clears both folders: an elevated run removes the user's folder too (keeping only the
    // system programs' temporary folder of its own); a plain run removes its own and, of the
    // administrators', may delete only the backup, which its stop restores and deletes.
    void resetClearsBothFolders_data() {
        QTest::addColumn<bool>("elevated");
        QTest::newRow("elevated") << true;
        QTest::newRow("not elevated") << false;
    }
    void resetClearsBothFolders() {
        QFETCH(bool, elevated);
        _emulator->setElevated(elevated);
        const QString administrators = madeAdminFolder();
        writeFile(QDir(userFolder()).filePath("cache.db"), "user's rule sets");
        writeFile(QDir(administrators).filePath("cache.db"), "administrators' rule sets");
        newBackend();
        resultOf(_backend->settled());
        // Left by the other kind of run meanwhile.
        writeFile(QDir(elevated ? userFolder() : administrators).filePath(kBackupName),
                  R"({"enabled":true,"server":")" + kForeign.toUtf8() + R"("})");

        QVERIFY2(resultOf(_backend->reset(), std::chrono::seconds(30)), qPrintable(logText()));
        QCOMPARE(registry("ProxyEnable"), QStringLiteral("0x1"));
        QVERIFY(!QFileInfo::exists(QDir(administrators).filePath(kBackupName)));
        QVERIFY(!QFileInfo::exists(userFolder()));
        if (elevated) {
            QCOMPARE(QDir(administrators).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                     QStringList{"temp"});
        } else {
            // Windows gives a plain run no right on the rest.
            QVERIFY(QFileInfo::exists(QDir(administrators).filePath("cache.db")));
        }
    }

private:
    QString userFolder() const { return _dir->filePath("appdata/vpn"); }
    QString adminFolder() const { return administratorsFolderPath(); }
    static QString madeAdminFolder() {
        const QString made = makeAdministratorsFolder();
        if (made.isEmpty())
            qFatal("no administrators' folder");
        return made;
    }
    QString registry(const QString& name) const {
        return _emulator->registryValue(kInternetSettingsKey, name).value_or(QStringLiteral("<none>"));
    }
    QString logText() const { return _backend ? _backend->sessionLog().lines().join('\n') : QString(); }
    void newBackend() {
        WindowsVpnService::Options options;
        options.runner = _emulator.get();
        options.runtimeDir = userFolder();
        options.serviceClient = std::make_shared<WindowsServiceClient>(
            makeLocalSocketTransport(_dir->filePath("none.sock")), _emulator.get(), systemScheduler(),
            _dir->filePath("missing/service"));
        _backend = std::make_unique<WindowsVpnService>(options);
    }

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<WindowsCommandEmulator> _emulator;
    std::unique_ptr<WindowsVpnService> _backend;
};

QTEST_GUILESS_MAIN(RuntimeFolderTest)
#include "test_runtime_folder.moc"
