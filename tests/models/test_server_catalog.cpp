/*
 * Checks how ServerCatalog turns a flat list of endpoints into one entry per server address,
 * ordered by priority and then by address, with ordinals from 1. The grouping rows build their
 * input with endpoint() and compare the text that summary() makes of the entries, so one
 * comparison covers order, ordinal, address and chosen endpoint. The ordinal lookup is tested
 * against the same ordering.
 */
#include "models/server_catalog.h"

#include <QTest>

using namespace tavrin;

namespace {

// The link takes the trimmed address while serverIp keeps its spaces, so a row can vary the
// address text without also putting spaces into the link.
VpnEndpoint endpoint(const char* id, const char* serverIp, std::int64_t priority,
                     const char* location = "Finland", std::optional<QString> city = std::nullopt) {
    VpnEndpoint::Fields f;
    f.id = QLatin1String(id);
    f.serverIp = QLatin1String(serverIp);
    f.priority = priority;
    f.location = QString::fromUtf8(location);
    f.city = std::move(city);
    f.protocol = QStringLiteral("vless");
    f.configLink = QStringLiteral("vless://u@") + f.serverIp.trimmed() + QStringLiteral(":443");
    return VpnEndpoint(std::move(f));
}

// "ordinal:serverIp:endpoint id" per entry.
QStringList summary(const QList<ServerCatalogEntry>& entries) {
    QStringList out;
    for (const ServerCatalogEntry& e : entries)
        out << QStringLiteral("%1:%2:%3").arg(e.ordinal()).arg(e.serverIp(), e.endpoint().id());
    return out;
}

} // namespace

class ServerCatalogTest : public QObject {
    Q_OBJECT
private slots:
    void grouping_data() {
        QTest::addColumn<QList<VpnEndpoint>>("endpoints");
        QTest::addColumn<QStringList>("expected");
        // A and C share an address and A's 0 beats C's 5, so C gets no entry. A and B then tie at
        // 0, and the address puts B first though A came first in the input.
        QTest::newRow("lowest priority stands, equal priorities by address")
            << QList<VpnEndpoint>{endpoint("A", "198.51.100.2", 0), endpoint("B", "198.51.100.1", 0),
                                  endpoint("C", "198.51.100.2", 5)}
            << QStringList{"1:198.51.100.1:B", "2:198.51.100.2:A"};
        QTest::newRow("a later, lower priority replaces")
            << QList<VpnEndpoint>{endpoint("hi", "203.0.113.5", 10), endpoint("lo", "203.0.113.5", 0)}
            << QStringList{"1:203.0.113.5:lo"};
        // Only a strictly lower priority replaces the endpoint already chosen.
        QTest::newRow("earliest of equal priorities")
            << QList<VpnEndpoint>{endpoint("first", "203.0.113.5", 3), endpoint("second", "203.0.113.5", 3)}
            << QStringList{"1:203.0.113.5:first"};
        // The addresses first differ at "1" against "9", so .10 comes before .9.
        QTest::newRow("text order, not numeric")
            << QList<VpnEndpoint>{endpoint("nine", "198.51.100.9", 1), endpoint("ten", "198.51.100.10", 1)}
            << QStringList{"1:198.51.100.10:ten", "2:198.51.100.9:nine"};
        QTest::newRow("priority before address")
            << QList<VpnEndpoint>{endpoint("a", "198.51.100.1", 7), endpoint("z", "203.0.113.99", -1)}
            << QStringList{"1:203.0.113.99:z", "2:198.51.100.1:a"};
        // Both addresses trim to the same text and form one group; priority 2 beats 4, and the
        // winner's spaces stay in the entry.
        QTest::newRow("grouped by trimmed address, entry keeps the chosen one's text")
            << QList<VpnEndpoint>{endpoint("plain", "203.0.113.5", 4), endpoint("spaced", " 203.0.113.5 ", 2)}
            << QStringList{"1: 203.0.113.5 :spaced"};
        // The blank addresses have the better priority 0, yet the remaining server gets ordinal 1:
        // they use up no number.
        QTest::newRow("blank addresses skipped")
            << QList<VpnEndpoint>{endpoint("blank", "   ", 0), endpoint("empty", "", 0),
                                  endpoint("ok", "203.0.113.5", 9)}
            << QStringList{"1:203.0.113.5:ok"};
        QTest::newRow("empty") << QList<VpnEndpoint>{} << QStringList{};
    }
    void grouping() {
        QFETCH(QList<VpnEndpoint>, endpoints);
        QFETCH(QStringList, expected);
        QCOMPARE(summary(ServerCatalog::fromEndpoints(endpoints)), expected);
    }

    void locationAndFlag() {
        // Priorities 0 and 1 fix the order that the indexes below rely on.
        const auto entries = ServerCatalog::fromEndpoints(
            {endpoint("fi", "203.0.113.5", 0, "Finland", QStringLiteral(" Helsinki ")),
             endpoint("nl", "203.0.113.6", 1, "Netherlands", QStringLiteral("  "))});
        // The city, trimmed, is preferred to the endpoint's location; a blank city, as in the
        // second entry, falls back to it.
        QCOMPARE(entries[0].location(), QStringLiteral("Helsinki"));
        QCOMPARE(entries[0].flag(), QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xAE"));
        QCOMPARE(entries[1].location(), QStringLiteral("Netherlands"));
        QCOMPARE(entries[1].flag(), entries[1].endpoint().flag());
    }

    void ordinalFor() {
        const QList<VpnEndpoint> endpoints = {endpoint("b", "198.51.100.2", 0),
                                              endpoint("a", "198.51.100.1", 0)};
        // This address is first in the input but second in the catalog, so the ordinal is not the
        // list position.
        QCOMPARE(ServerCatalog::ordinalFor(endpoints, QStringLiteral("198.51.100.2")),
                 std::optional<std::int64_t>(2));
        // The lookup matches the address text exactly: spaces that grouping would ignore make it
        // find nothing, as an unknown address does.
        QCOMPARE(ServerCatalog::ordinalFor(endpoints, QStringLiteral(" 198.51.100.2 ")), std::nullopt);
        QCOMPARE(ServerCatalog::ordinalFor(endpoints, QStringLiteral("203.0.113.1")), std::nullopt);
    }
};

QTEST_GUILESS_MAIN(ServerCatalogTest)
#include "test_server_catalog.moc"
