/*
 * Runs PreferenceStore against real files in temporary folders. Values set through one store are
 * mostly read back through a second one opened on the same path, so the comparison covers what
 * reached the disk and not just what was in memory. Other tests plant raw bytes, loosen
 * permissions or put an obstacle at the path, then check the getters, the file and the damage
 * report. The last test switches the process-wide instance between two folders.
 */
#include "services/preference_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace tavrin;

namespace {

// A file that cannot be opened reads as empty, the same as one without bytes.
QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failed QVERIFY leaves only this helper; the calling test is marked failed but runs on. The
// file is closed on return, so a store opened afterwards sees all the bytes.
void writeRaw(const QString& path, const QByteArray& data) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
}

} // namespace

class PreferenceStoreTest : public QObject {
    Q_OBJECT
private slots:
    // The inner block destroys the first store before the second opens the file, so nothing can
    // pass between them except through the disk.
    void typedValuesSurviveReopen() {
        QTemporaryDir dir;
        const QString path = dir.filePath(PreferenceStore::kFileName);
        {
            PreferenceStore store(path);
            store.setBool(QStringLiteral("auto_connect"), true);
            // Far above 2,147,483,647, so a store that narrowed integers to 32 bits would fail
            // here.
            store.setInt(QStringLiteral("diag_core_logging_enabled_at"), 1'767'225'600'123);
            store.setString(QStringLiteral("app_language"), QStringLiteral("ру-中文"));
            // The empty second element must come back as an element: a list of two, not of one.
            store.setStringList(QStringLiteral("remote_ru_direct"), {QStringLiteral("ya.ru"), QString()});
            store.setString(QStringLiteral("gone"), QStringLiteral("x"));
            store.remove(QStringLiteral("gone"));
        }
        PreferenceStore again(path);
        QCOMPARE(again.getBool(QStringLiteral("auto_connect")), std::optional<bool>(true));
        QCOMPARE(again.getInt(QStringLiteral("diag_core_logging_enabled_at")),
                 std::optional<std::int64_t>(1'767'225'600'123));
        QCOMPARE(again.getString(QStringLiteral("app_language")),
                 std::optional<QString>(QStringLiteral("ру-中文")));
        QCOMPARE(again.getStringList(QStringLiteral("remote_ru_direct")),
                 std::optional<QStringList>({QStringLiteral("ya.ru"), QString()}));
        QVERIFY(!again.contains(QStringLiteral("gone")));
        // Five keys were set and one removed, which leaves four.
        QCOMPARE(again.keys().size(), 4);
        QVERIFY(!again.takeDamageReport());
    }

    // A getter for another type than the stored one sees nothing, and the value stays as it was.
    void mismatchedTypeReadsAsAbsent() {
        QTemporaryDir dir;
        PreferenceStore store(dir.filePath(PreferenceStore::kFileName));
        store.setString(QStringLiteral("k"), QStringLiteral("true"));
        store.setInt(QStringLiteral("n"), 1);
        QVERIFY(!store.getBool(QStringLiteral("k")));
        // A single text is not taken for a list of one.
        QVERIFY(!store.getStringList(QStringLiteral("k")));
        QVERIFY(!store.getBool(QStringLiteral("n"))); // 1 is not true
        QVERIFY(!store.getString(QStringLiteral("n")));
        QVERIFY(store.contains(QStringLiteral("k")));
        QCOMPARE(store.getString(QStringLiteral("k")), std::optional<QString>(QStringLiteral("true")));
    }

    // Also a file that an older build left readable by everyone becomes private at the next change.
    void fileIsPrivateAndNoTemporaryIsLeft() {
        QTemporaryDir dir;
        // Nothing in the test makes sub/folder, so the store has to create both levels itself.
        const QString path = dir.filePath(QStringLiteral("sub/folder/") + PreferenceStore::kFileName);
        PreferenceStore store(path);
        store.setBool(QStringLiteral("a"), true);
        // Sets the mode to 0604, which the next change must bring back to 0600.
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ReadOther));
        store.setBool(QStringLiteral("a"), false);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // The mask drops the file type bits that st_mode also carries and leaves the permissions.
        QCOMPARE(int(st.st_mode & 0777), 0600);
        // Hidden is asked for too, so a leftover temporary file whose name starts with a dot would
        // also be found.
        QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files | QDir::Hidden),
                 QStringList{PreferenceStore::kFileName});
    }

    // A change that cannot be written raises and leaves both memory and the file as they were.
    void failedWriteKeepsOldValue() {
        QTemporaryDir dir;
        const QString blocker = dir.filePath(QStringLiteral("not_a_folder"));
        // A plain file stands where the store needs a folder, so its folder cannot be created and
        // the write has to fail. Constructing the store on such a path does not raise; the setter
        // does.
        writeRaw(blocker, "x");
        PreferenceStore store(blocker + QStringLiteral("/") + PreferenceStore::kFileName);
        QVERIFY_THROWS_EXCEPTION(PreferenceStoreError, store.setBool(QStringLiteral("a"), true));
        QVERIFY(!store.contains(QStringLiteral("a")));

        const QString path = dir.filePath(PreferenceStore::kFileName);
        PreferenceStore good(path);
        good.setString(QStringLiteral("s"), QStringLiteral("old"));
        // A folder in the way of the temporary file's rename makes the commit fail.
        QVERIFY(QFile::remove(path));
        // The file had to go first, because a folder cannot be made under a name that a file
        // holds.
        QVERIFY(QDir().mkpath(path + QStringLiteral("/child")));
        QVERIFY_THROWS_EXCEPTION(PreferenceStoreError,
                                 good.setString(QStringLiteral("s"), QStringLiteral("new")));
        QCOMPARE(good.getString(QStringLiteral("s")), std::optional<QString>(QStringLiteral("old")));
        QVERIFY(QDir(path).removeRecursively());
        // With the file gone, "old" exists only in memory. Writing just the changed key would lose
        // it, so finding it through a new store shows that the full set was written.
        good.setInt(QStringLiteral("later"), 2); // the next change writes the whole set again
        PreferenceStore reread(path);
        QCOMPARE(reread.getString(QStringLiteral("s")), std::optional<QString>(QStringLiteral("old")));
    }

    void damagedFileIsReportedAndReplaced_data() {
        // Each row fails in its own way: JSON cut inside a value, valid JSON of the wrong kind, no
        // bytes at all, and bytes that are not text.
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("truncated") << QByteArray("{\"auto_connect\": tr");
        QTest::newRow("not an object") << QByteArray("[1, 2]");
        QTest::newRow("empty") << QByteArray();
        // The length is given because the leading zero byte would otherwise end the string at
        // once. The 12 counts three raw bytes, eight of text and the closing zero of the literal.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe garbage", 12);
    }
    void damagedFileIsReportedAndReplaced() {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.filePath(PreferenceStore::kFileName);
        writeRaw(path, content);
        // Damage does not stop the store from opening: it starts without values and keeps a report
        // until it is taken.
        PreferenceStore store(path);
        QVERIFY(!store.getBool(QStringLiteral("auto_connect")));
        const auto report = store.takeDamageReport();
        QVERIFY(report);
        QVERIFY2(report->contains(QStringLiteral("damaged")), qPrintable(*report));
        QVERIFY(!store.takeDamageReport());                            // reported once
        QCOMPARE(readAll(path + QStringLiteral(".damaged")), content); // kept for a later look
        // The first change after the damage puts a readable file in place, so the next store finds
        // the value and has nothing to report.
        store.setBool(QStringLiteral("auto_connect"), true);
        PreferenceStore next(path);
        QCOMPARE(next.getBool(QStringLiteral("auto_connect")), std::optional<bool>(true));
        QVERIFY(!next.takeDamageReport());
    }

    void processWideStoreFollowsDirectory() {
        QTemporaryDir first;
        QTemporaryDir second;
        PreferenceStore::useDirectory(first.path());
        PreferenceStore::instance().setString(QStringLiteral("k"), QStringLiteral("one"));
        PreferenceStore::useDirectory(second.path());
        // The key set under the first folder must not be visible under the second: values held in
        // memory do not follow the switch.
        QVERIFY(!PreferenceStore::instance().contains(QStringLiteral("k")));
        PreferenceStore::useDirectory(first.path());
        // Coming back finds "one" again, so the switch away did not lose or overwrite the first
        // folder's file.
        QCOMPARE(PreferenceStore::instance().getString(QStringLiteral("k")),
                 std::optional<QString>(QStringLiteral("one")));
        QCOMPARE(PreferenceStore::instance().filePath(), first.filePath(PreferenceStore::kFileName));
    }
};

QTEST_GUILESS_MAIN(PreferenceStoreTest)
#include "test_preference_store.moc"
