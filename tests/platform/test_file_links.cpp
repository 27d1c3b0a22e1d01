// The removal of a folder tree by handle: a link is removed itself and never entered, also when a
// folder is swapped for one between the moment the walk looks at it and the moment it goes in, and a
// path with a link on the way removes nothing.

#include "platform/file_links.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

using namespace tavrin;

namespace {

bool writeFile(const QString& path, const QByteArray& data) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

} // namespace

class FileLinksTest : public QObject {
    Q_OBJECT

private slots:
    // The tree: run/a/b/file and run/a/file, run/keep.txt; "elsewhere" holds what is not ours.
    void swappedFoldersAreNeverEntered_data() {
        QTest::addColumn<QString>("swapped"); // below run, swapped for a link to elsewhere mid-walk
        QTest::addColumn<QStringList>("keep");
        QTest::newRow("nothing swapped") << QString() << QStringList();
        QTest::newRow("the first folder") << "a" << QStringList();
        QTest::newRow("a folder two levels down") << "a/b" << QStringList();
        QTest::newRow("a folder, with an entry kept") << "a" << QStringList{"keep.txt"};
    }
    void swappedFoldersAreNeverEntered() {
        QFETCH(QString, swapped);
        QFETCH(QStringList, keep);
        QTemporaryDir dir;
        const QString run = dir.filePath("run");
        const QString elsewhere = dir.filePath("elsewhere");
        QVERIFY(QDir().mkpath(run + "/a/b") && QDir().mkpath(elsewhere + "/b"));
        QVERIFY(writeFile(run + "/a/file", "ours") && writeFile(run + "/a/b/file", "ours") &&
                writeFile(run + "/keep.txt", "kept"));
        QVERIFY(writeFile(elsewhere + "/file", "not ours") && writeFile(elsewhere + "/b/file", "not ours"));
        const QString target = swapped.isEmpty() ? QString() : run + "/" + swapped;
        int looks = 0;
        const bool removed = removeTreeWithoutLinks(run, keep, [&](const QString& entry) {
            ++looks;
            // Looked at as a folder, then moved aside and replaced by a link before it is opened.
            if (entry == target) {
                QVERIFY(QDir().rename(target, dir.filePath("aside")));
                QVERIFY(QFile::link(elsewhere, target));
            }
        });
        QVERIFY(looks > 0);
        QVERIFY(removed);
        QCOMPARE(QFileInfo::exists(run), !keep.isEmpty());
        if (!keep.isEmpty())
            QCOMPARE(QDir(run).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), keep);
        QVERIFY(!QFileInfo(target).isSymLink() || target.isEmpty());
        for (const QString& file : {elsewhere + "/file", elsewhere + "/b/file"}) {
            QFile kept(file);
            QVERIFY2(kept.open(QIODevice::ReadOnly), qPrintable(file));
            QCOMPARE(kept.readAll(), QByteArray("not ours"));
        }
    }

    // A link anywhere on the way to the folder: nothing is removed, neither there nor where it leads.
    void aLinkOnThePathRemovesNothing() {
        QTemporaryDir dir;
        const QString elsewhere = dir.filePath("elsewhere");
        QVERIFY(QDir().mkpath(elsewhere + "/vpn"));
        QVERIFY(writeFile(elsewhere + "/vpn/file", "not ours"));
        QVERIFY(QFile::link(elsewhere, dir.filePath("app")));
        QVERIFY(!removeTreeWithoutLinks(dir.filePath("app/vpn")));
        QVERIFY(QFile::exists(elsewhere + "/vpn/file"));
        // The link itself, named as the folder to remove, goes by itself.
        QVERIFY(removeTreeWithoutLinks(dir.filePath("app")));
        QVERIFY(!QFileInfo(dir.filePath("app")).isSymLink());
        QVERIFY(QFile::exists(elsewhere + "/vpn/file"));
        // Nothing there at all counts as removed.
        QVERIFY(removeTreeWithoutLinks(dir.filePath("none/vpn")));
    }
};

QTEST_GUILESS_MAIN(FileLinksTest)
#include "test_file_links.moc"
