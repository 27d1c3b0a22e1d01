/*
 * Checks where the device id comes from and in which order the sources are asked: the stored
 * preference, the machine GUID read through reg.exe, the device.json file under APPDATA, and at
 * last a random id. Whichever source answers, the id must end up in the preference store, so that
 * later calls stop there. The tests run the service against an emulated command runner and a
 * virtual clock, both set up afresh before each test together with a new temporary folder.
 */
#include "platform/stand_in/windows_command_emulator.h"
#include "services/device_identity_service.h"
#include "services/preference_store.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

const QString kGuidKey = QStringLiteral("HKLM\\SOFTWARE\\Microsoft\\Cryptography");
// SHA-256 of the lower-cased GUID below, first 24 hex digits.
const QString kDerived = QStringLiteral("tavrinvpn_windows_201b6505e712ea8dae691ca7");
// The id derived from the GUID has this shape too, so a match proves a random id only in tests
// where the registry gives no usable GUID.
const QRegularExpression kRandomShape(QStringLiteral("^tavrinvpn_windows_[0-9a-f]{24}$"));

} // namespace

class DeviceIdentityServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<VirtualTime> _time;
    // Built on *_time and declared after it, so that it is destroyed first.
    std::unique_ptr<WindowsCommandEmulator> _emulator;

    QString fallbackFile() const { return _dir->filePath(QStringLiteral("roaming/TavrinVPN/device.json")); }
    // QVERIFY returns from this helper only: if the file cannot be opened, the test is marked as
    // failed but goes on in the caller.
    void writeFallback(const QByteArray& content) {
        QDir().mkpath(QFileInfo(fallbackFile()).absolutePath());
        QFile file(fallbackFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }
    // A missing file reads as empty, which lets the "no file" row compare it with its own empty
    // content.
    QByteArray readFallback() const {
        QFile file(fallbackFile());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Drives the coroutine by moving the virtual clock until it is done, for at most one virtual
    // second, which the lookup has to fit into. An error of the service is thrown again here, so
    // tests can expect it from getId().
    QString getId() {
        auto result = capture(DeviceIdentityService::getOrCreateDeviceId());
        _time->advanceUntil([&] { return result->done; }, 1s);
        if (result->error)
            std::rethrow_exception(result->error);
        return *result->value;
    }
    std::optional<QString> storedId() const {
        return PreferenceStore::instance().getString(QStringLiteral("device_id"));
    }

private slots:
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        PreferenceStore::useDirectory(_dir->filePath(QStringLiteral("prefs")));
        _time = std::make_unique<VirtualTime>();
        _emulator =
            std::make_unique<WindowsCommandEmulator>(_dir->filePath(QStringLiteral("machine.json")), *_time);
        _emulator->resetToEmptyMachine();
        // The runner is passed as a bare pointer, which is why cleanup() takes it back while the
        // emulator is still alive.
        setCommandRunner(_emulator.get());
        // Must name the same folder as fallbackFile(), or the service and the helpers would look
        // at different files.
        qputenv("APPDATA", QFile::encodeName(_dir->filePath(QStringLiteral("roaming"))));
    }
    void cleanup() {
        setCommandRunner(nullptr);
        qunsetenv("APPDATA");
    }

    // Both rows expect the same id: the GUID is lower-cased before it is hashed, so the case in
    // which the registry spells it does not matter.
    void machineGuidInEitherCase_data() {
        QTest::addColumn<QString>("guid");
        QTest::newRow("lower") << "4c4c4544-0042-3510-8052-b4c04f4e3632";
        QTest::newRow("upper") << "4C4C4544-0042-3510-8052-B4C04F4E3632";
    }
    void machineGuidInEitherCase() {
        QFETCH(QString, guid);
        _emulator->setRegistryValue(kGuidKey, QStringLiteral("MachineGuid"), QStringLiteral("REG_SZ"), guid);
        QCOMPARE(getId(), kDerived);
        QCOMPARE(storedId(), kDerived);
        QVERIFY(!QFile::exists(fallbackFile())); // the machine id needs no file
        const auto history = _emulator->history();
        // One id costs exactly one registry query.
        QCOMPARE(history.size(), 1);
        QCOMPARE(history[0].arguments, (QStringList{QStringLiteral("query"), kGuidKey, QStringLiteral("/v"),
                                                    QStringLiteral("MachineGuid")}));
    }

    void storedIdIsReturnedAsStored() {
        // The outer blanks are kept: a stored id is not trimmed on its way out, and no registry
        // query is made for it.
        PreferenceStore::instance().setString(QStringLiteral("device_id"), QStringLiteral("  kept_id "));
        QCOMPARE(getId(), QStringLiteral("  kept_id "));
        QVERIFY(_emulator->history().isEmpty());
        PreferenceStore::instance().setString(QStringLiteral("device_id"), QStringLiteral("   "));
        QVERIFY(kRandomShape.match(getId()).hasMatch()); // blank counts as none
    }

    void fallbackFileSources_data() {
        QTest::addColumn<QByteArray>("content"); // empty: no file
        QTest::addColumn<bool>("kept");          // the file's id is used
        QTest::addColumn<bool>("rewritten");     // a new id is written to the file
        // The prefix has 18 characters, so 46 more give 64, the longest id accepted from the file.
        // One more letter makes the file's id count as invalid.
        const QString sixtyFour = QStringLiteral("tavrinvpn_windows_") + QString(46, QLatin1Char('a'));
        QTest::newRow("valid") << QByteArray(R"({"device_id":"tavrinvpn_windows_feed"})") << true << false;
        QTest::newRow("64 characters")
            << QByteArray(R"({"device_id":")") + sixtyFour.toUtf8() + "\"}" << true << false;
        QTest::newRow("65 characters")
            << QByteArray(R"({"device_id":")") + sixtyFour.toUtf8() + "a\"}" << false << true;
        QTest::newRow("wrong prefix")
            << QByteArray(R"({"device_id":"tavrinvpn_linux_feed"})") << false << true;
        QTest::newRow("no file") << QByteArray() << false << true;
        // A file that does not parse as a JSON object is left as it is. The new random id then
        // goes to the preference store alone, unlike in the rows above, where the file is written
        // anew.
        QTest::newRow("not JSON") << QByteArray("{device") << false << false;
        QTest::newRow("not an object") << QByteArray(R"(["tavrinvpn_windows_feed"])") << false << false;
    }
    void fallbackFileSources() {
        QFETCH(QByteArray, content);
        QFETCH(bool, kept);
        QFETCH(bool, rewritten);
        if (!content.isEmpty())
            writeFallback(content);
        const QString id = getId();
        if (kept) {
            QCOMPARE(json::parse(content)["device_id"].get<std::string>(), json::toStd(id));
        } else {
            QVERIFY2(kRandomShape.match(id).hasMatch(), qPrintable(id));
        }
        const QByteArray after = readFallback();
        if (rewritten)
            QCOMPARE(after, QByteArray(R"({"device_id":")") + id.toUtf8() + "\"}");
        else
            QCOMPARE(after, content);
        QCOMPARE(storedId(), id);
    }

    void unreadableRegistryFallsThrough() {
        _emulator->setRegistryValue(kGuidKey, QStringLiteral("MachineGuid"), QStringLiteral("REG_SZ"),
                                    QStringLiteral("4c4c4544-0042-3510-8052-b4c04f4e3632"));
        // The GUID is there but cannot be read. Had it been used, the result would be kDerived and
        // not the file's id.
        _emulator->setUnavailable(QStringLiteral("reg.exe"), true);
        writeFallback(R"({"device_id":"tavrinvpn_windows_fromfile"})");
        QCOMPARE(getId(), QStringLiteral("tavrinvpn_windows_fromfile"));
    }

    void blankGuidFallsThrough() {
        _emulator->setRegistryValue(kGuidKey, QStringLiteral("MachineGuid"), QStringLiteral("REG_SZ"),
                                    QString());
        qunsetenv("APPDATA");
        QVERIFY(kRandomShape.match(getId()).hasMatch());
    }

    void overlappingFirstCallsGetOneId() {
        // No machine id and no APPDATA: only a random id, which must still be made once.
        qunsetenv("APPDATA");
        // The delay holds the first call inside its registry query while the second one starts;
        // without it the two might not overlap.
        _emulator->setDelay(QStringLiteral("reg.exe"), 100ms);
        auto first = capture(DeviceIdentityService::getOrCreateDeviceId());
        auto second = capture(DeviceIdentityService::getOrCreateDeviceId());
        QVERIFY(!first->done && !second->done);
        _time->advance(100ms);
        QVERIFY(first->done && second->done);
        QVERIFY(first->value && second->value);
        QCOMPARE(*first->value, *second->value);
        QCOMPARE(storedId(), *first->value);
        // The second call waited for the first one's lookup and did not start a query of its own.
        QCOMPARE(_emulator->history().size(), 1);
        // Later calls read the stored id.
        QCOMPARE(getId(), *first->value);
    }

    void storeFailurePassesToTheCaller() {
        // A file where the preference folder should be makes every write fail.
        const QString blocker = _dir->filePath(QStringLiteral("blocker"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        PreferenceStore::useDirectory(blocker + QStringLiteral("/prefs"));
        qunsetenv("APPDATA");
        // With no GUID and no APPDATA the id is random and the store is the one place left to keep
        // it. The failed write must reach the caller, since otherwise each start would silently
        // get another id.
        QVERIFY_THROWS_EXCEPTION(PreferenceStoreError, getId());
    }
};

QTEST_GUILESS_MAIN(DeviceIdentityServiceTest)
#include "test_device_identity_service.moc"
