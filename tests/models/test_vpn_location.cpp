/*
 * Checks the table of VPN locations and the lookup by code. The first test walks vpnLocations()
 * once, testing the Russia mark and flag length row by row while it collects the codes, then
 * compares the joined codes, so count, spelling and order are fixed together. The lookup test
 * hands locationByCode an optional code and compares the code of the row it returns.
 */
#include "models/vpn_location.h"

#include <QTest>

using namespace tavrin;

class VpnLocationTest : public QObject {
    Q_OBJECT
private slots:
    void tableOrderAndFlags() {
        const auto& table = vpnLocations();
        QCOMPARE(int(table.size()), 21);
        QStringList codes;
        for (const VpnLocation& l : table) {
            codes << l.code;
            QCOMPARE(l.isRussia, l.code == QLatin1String("ru"));
            // QString::size counts UTF-16 units and each symbol takes a surrogate pair, so 2 x 2 =
            // 4.
            QCOMPARE(l.flag.size(), 4); // two symbols outside the basic plane
        }
        QCOMPARE(codes.join(QLatin1Char(',')),
                 QStringLiteral("ru,nl,de,fi,fr,gb,us,se,ch,pl,lv,ee,tr,ae,jp,sg,ca,es,it,at,no"));
        // Row 5 has the code gb and row 13 has ae, so a name key can't be derived from its code.
        QCOMPARE(table[5].nameKey, QStringLiteral("loc_uk"));
        QCOMPARE(table[13].nameKey, QStringLiteral("loc_uae"));
        QCOMPARE(table[2].flag, QString::fromUtf8("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA"));     // DE
        QCOMPARE(table.back().flag, QString::fromUtf8("\xF0\x9F\x87\xB3\xF0\x9F\x87\xB4")); // NO
    }

    void lookup_data() {
        QTest::addColumn<std::optional<QString>>("code");
        QTest::addColumn<QString>("expected");
        QTest::newRow("listed") << std::optional<QString>(QStringLiteral("de")) << QStringLiteral("de");
        QTest::newRow("capitals are not the code")
            << std::optional<QString>(QStringLiteral("RU")) << QStringLiteral("ru");
        QTest::newRow("capital DE falls back")
            << std::optional<QString>(QStringLiteral("DE")) << QStringLiteral("ru");
        QTest::newRow("unlisted") << std::optional<QString>(QStringLiteral("xx")) << QStringLiteral("ru");
        // A null string inside a filled optional is a different input from the empty optional
        // below; both end at ru.
        QTest::newRow("blank") << std::optional<QString>(QString()) << QStringLiteral("ru");
        QTest::newRow("none") << std::optional<QString>() << QStringLiteral("ru");
    }
    void lookup() {
        QFETCH(std::optional<QString>, code);
        QFETCH(QString, expected);
        QCOMPARE(locationByCode(code).code, expected);
    }
};

QTEST_GUILESS_MAIN(VpnLocationTest)
#include "test_vpn_location.moc"
