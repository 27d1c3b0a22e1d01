// Reading the stored route lists and the ad-blocking switch: anything unreadable is an empty list.

#include "runtime/route_lists.h"

#include <QTemporaryDir>
#include <QtTest>

using namespace tavrin;

class RouteListReadersTest : public QObject {
    Q_OBJECT

private slots:
    void cachedDomains_data() {
        QTest::addColumn<QString>("stored"); // null: not stored
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("absent") << QString() << QStringList();
        QTest::newRow("empty list") << "[]" << QStringList();
        QTest::newRow("list kept in order, written unchanged")
            << R"(["b.ru","a.ru"," C.ru "])" << QStringList{"b.ru", "a.ru", " C.ru "};
        QTest::newRow("entries of another type skipped")
            << R"(["a.ru",5,null,"b.ru"])" << QStringList{"a.ru", "b.ru"};
        QTest::newRow("invalid JSON") << R"(["a.ru")" << QStringList();
        QTest::newRow("an object") << R"({"domains":["a.ru"]})" << QStringList();
        QTest::newRow("a string") << R"("a.ru")" << QStringList();
    }
    void cachedDomains() {
        QFETCH(QString, stored);
        QFETCH(QStringList, expected);
        QTemporaryDir dir;
        PreferenceStore store(dir.filePath(QStringLiteral("preferences.json")));
        if (!stored.isNull()) {
            store.setString(RuDirectService::kPreferenceKey, stored);
            store.setString(BlockedExtraService::kPreferenceKey, stored);
        }
        QCOMPARE(RuDirectService::cachedDomains(store), expected);
        QCOMPARE(BlockedExtraService::cachedDomains(store), expected);
    }

    void adBlockSwitch() {
        QTemporaryDir dir;
        PreferenceStore store(dir.filePath(QStringLiteral("preferences.json")));
        QVERIFY(!AdBlockService::isEnabled(store));
        AdBlockService::setEnabled(true, store);
        QVERIFY(AdBlockService::isEnabled(store));
        QCOMPARE(store.getBool(QStringLiteral("ad_block")), std::optional<bool>(true));
        AdBlockService::setEnabled(false, store);
        QVERIFY(!AdBlockService::isEnabled(store));
    }

    void quickTile() {
        QVERIFY(!QuickTileService::canAdd());
        QCOMPARE(QuickTileService::requestAdd(), QStringLiteral("unsupported"));
    }
};

QTEST_GUILESS_MAIN(RouteListReadersTest)
#include "test_route_lists.moc"
