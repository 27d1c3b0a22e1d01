/*
 * Checks that secrets come back from protected storage intact and that altered, foreign or badly
 * guarded data is refused, for raw blobs as well as stored text. The key path is one process-wide
 * setting: init points it at the same file under the temporary folder before each test function
 * and data row, so a test may switch it and leave it switched. The key file itself stays on disk
 * between tests, and the setting is emptied at the end.
 */
#include "platform/data_protection.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace tavrin;

class DataProtectionTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString keyFile(const QString& name) const { return _dir.filePath(name + QStringLiteral("/user.key")); }

private slots:
    void init() { setDataProtectionKeyFile(keyFile(QStringLiteral("main"))); }
    void cleanupTestCase() { setDataProtectionKeyFile({}); }

    void roundTrip_data() {
        QTest::addColumn<QString>("text");
        QTest::newRow("empty") << QString();
        QTest::newRow("token") << QStringLiteral("s3ss10n-t0ken.with/odd+chars=");
        QTest::newRow("non-ASCII") << QStringLiteral("токен ✓ 密钥");
        QTest::newRow("long") << QString(20000, QLatin1Char('x'));
    }
    void roundTrip() {
        QFETCH(QString, text);
        const QString stored = protectText(text);
        // Every string contains the empty one, so the first half fails for the empty row and the
        // second half lets it pass.
        QVERIFY(!stored.contains(text) || text.isEmpty());
        const auto read = readProtectedText(stored);
        QCOMPARE(read.text, text);
        // Holds for the empty row too, so protecting empty text must store something other than an
        // empty value, which the legacy test below expects to read as unprotected.
        QVERIFY(read.wasProtected);
        // A fresh nonce each time: the same secret never gives the same stored text.
        QVERIFY(protectText(text) != stored);
    }

    void keyFileIsPrivate() {
        protectText(QStringLiteral("x"));
        const QFileInfo key(keyFile(QStringLiteral("main")));
        QCOMPARE(key.size(), 32);
        QCOMPARE(int(key.permissions() &
                     ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser)),
                 0);
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(key.absolutePath()).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 0777), 0700);
    }

    void tamperingIsDetected_data() {
        QTest::addColumn<int>("offset"); // negative: from the end
        QTest::newRow("header") << 0;
        QTest::newRow("nonce") << 6;
        QTest::newRow("ciphertext") << 20;
        QTest::newRow("tag") << -1;
    }
    void tamperingIsDetected() {
        QFETCH(int, offset);
        QByteArray blob = protectForCurrentUser(QByteArray("a secret of some length"));
        QVERIFY(unprotectForCurrentUser(blob));
        // A negative offset counts back from the end: with -1 and a blob of n bytes this is n - 1,
        // the last byte. Flipping one bit then always changes the byte.
        const int at = offset < 0 ? int(blob.size()) + offset : offset;
        blob[at] = char(blob[at] ^ 0x01);
        QVERIFY(!unprotectForCurrentUser(blob));
    }

    void truncatedOrForeignBlobIsRefused() {
        const QByteArray blob = protectForCurrentUser(QByteArray("secret"));
        QVERIFY(!unprotectForCurrentUser(blob.left(blob.size() - 1)));
        // Another user's key cannot open it.
        setDataProtectionKeyFile(keyFile(QStringLiteral("other")));
        QVERIFY(!unprotectForCurrentUser(blob));
    }

    void plainLegacyValueIsReadAsIs_data() {
        QTest::addColumn<QString>("stored");
        QTest::newRow("plain token") << QStringLiteral("plain-session-token_123");
        QTest::newRow("valid base64 of something else") << QStringLiteral("dG9rZW4=");
        QTest::newRow("empty") << QString();
    }
    void plainLegacyValueIsReadAsIs() {
        QFETCH(QString, stored);
        const auto read = readProtectedText(stored);
        QCOMPARE(read.text, stored);
        QVERIFY(!read.wasProtected);
    }

    void keyReadableByOthersIsRefused() {
        const QString path = keyFile(QStringLiteral("open"));
        QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(32, 'k'));
        file.close();
        // The file has the same 32 bytes in length as a real key, so its size gives no ground for
        // refusal; what is added is read access for others.
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        setDataProtectionKeyFile(path);
        QVERIFY_THROWS_EXCEPTION(DataProtectionError, protectForCurrentUser(QByteArray("x")));
    }
};

QTEST_GUILESS_MAIN(DataProtectionTest)
#include "test_data_protection.moc"
