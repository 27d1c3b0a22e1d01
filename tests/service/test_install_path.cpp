// Where the Windows service may be installed from, by its final path: a fixed drive of this machine,
// never a network share or a drive that is not fixed, whatever form of the path names it.

#include "install_path.h"

#include <QTest>

using namespace tavrin::service;

class InstallPathTest final : public QObject {
    Q_OBJECT

private slots:
    void rule_data() {
        QTest::addColumn<QString>("finalPath");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("rootLength");
        QTest::addColumn<QString>("reason");
        const QString program = QStringLiteral("C:\\Program Files\\Tavrin VPN\\tavrin_vpn_service.exe");
        QTest::newRow("a fixed drive, as a final path gives it")
            << QStringLiteral("\\\\?\\") + program << program << 3 << QString();
        QTest::newRow("a fixed drive, without the prefix") << program << program << 3 << QString();
        QTest::newRow("a lower-case drive letter") << QStringLiteral("\\\\?\\c:\\Tavrin\\s.exe")
                                                   << QStringLiteral("c:\\Tavrin\\s.exe") << 3 << QString();
        QTest::newRow("a network share, as a final path gives it")
            << QStringLiteral("\\\\?\\UNC\\server\\share\\Tavrin\\s.exe")
            << QStringLiteral("\\\\server\\share\\Tavrin\\s.exe") << 0
            << QStringLiteral("\\\\server\\share\\Tavrin\\s.exe is on a network share");
        QTest::newRow("a network share, without the prefix")
            << QStringLiteral("\\\\server\\share\\s.exe") << QStringLiteral("\\\\server\\share\\s.exe") << 0
            << QStringLiteral("\\\\server\\share\\s.exe is on a network share");
        QTest::newRow("a drive that is not fixed")
            << QStringLiteral("\\\\?\\E:\\Tavrin\\s.exe") << QStringLiteral("E:\\Tavrin\\s.exe") << 0
            << QStringLiteral("E:\\Tavrin\\s.exe is on a drive that is not fixed");
        QTest::newRow("a volume without a drive letter")
            << QStringLiteral("\\\\?\\Volume{1b3b9c5e-0000-0000-0000-100000000000}\\s.exe")
            << QStringLiteral("Volume{1b3b9c5e-0000-0000-0000-100000000000}\\s.exe") << 0
            << QStringLiteral(
                   "Volume{1b3b9c5e-0000-0000-0000-100000000000}\\s.exe: its drive cannot be told");
        QTest::newRow("a drive's root alone") << QStringLiteral("C:\\") << QStringLiteral("C:\\") << 0
                                              << QStringLiteral("C:\\: its drive cannot be told");
    }

    void rule() {
        QFETCH(QString, finalPath);
        QFETCH(QString, path);
        QFETCH(int, rootLength);
        QFETCH(QString, reason);
        QStringList asked;
        // C: and c: are fixed; every other drive is removable here.
        const auto fixed = [&asked](const std::wstring& root) {
            asked << QString::fromStdWString(root);
            return root == L"C:\\" || root == L"c:\\";
        };
        const InstallPath got = installPath(finalPath.toStdWString(), fixed);
        QCOMPARE(QString::fromStdWString(got.path), path);
        QCOMPARE(int(got.rootLength), rootLength);
        QCOMPARE(QString::fromStdWString(got.reason), reason);
        // A drive is asked about by its root; a share or a path without a drive is refused unasked.
        QCOMPARE(asked.size(), path.size() > 3 && path[1] == QLatin1Char(':') ? 1 : 0);
    }
};

QTEST_APPLESS_MAIN(InstallPathTest)
#include "test_install_path.moc"
