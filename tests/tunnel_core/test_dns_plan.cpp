// Which DNS server resolves what the core's outbounds dial, and where that loops back into the tunnel:
// the document's one server through the node, against the same with the system's resolver named for
// the outbounds, for a node given by name and by address. Then the domain strategy of those lookups and
// what a strategy keeps of a name's addresses.

#include "src/dns_plan.h"
#include "src/stream.h"

#include <QTest>

using namespace tavrin::core;
using Json = tavrin::coreconfig::Json;

namespace {

const Json kRemote = Json::parse(
    R"({"tag": "dns-remote", "type": "tcp", "server": "192.0.2.53", "server_port": 53, "detour": "proxy"})");
const Json kLocal = Json::parse(R"({"tag": "dns-local", "type": "local"})");

// The application's document in what matters here: its DNS servers, the route's domain resolver (none
// when empty) and the node the proxy outbound dials.
Json document(bool withLocal, const QString& resolver, const QString& node) {
    Json doc =
        Json::parse(R"({"outbounds": [{"type": "vless", "tag": "proxy", "server_port": 443, "uuid": "u"},
        {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"}], "route": {}})");
    doc["outbounds"][0]["server"] = node.toStdString();
    doc["dns"]["servers"] = withLocal ? Json::array({kRemote, kLocal}) : Json::array({kRemote});
    doc["dns"]["final"] = "dns-remote";
    if (!resolver.isEmpty())
        doc["route"]["default_domain_resolver"] = resolver.toStdString();
    return doc;
}

} // namespace

class TestDnsPlan : public QObject {
    Q_OBJECT

private slots:
    void loopsOnlyWhereTheRealCoreDoes_data() {
        QTest::addColumn<bool>("withLocal");
        QTest::addColumn<QString>("resolver");
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("resolvedBy");
        QTest::addColumn<bool>("loops"); // proxied, direct by name, hijacked query alike

        const QString name = QStringLiteral("n1.nodes.tavrin.test");
        const QString address = QStringLiteral("203.0.113.1");
        QTest::newRow("one server through the node, node by name")
            << false << QString() << name << "dns-remote" << true;
        QTest::newRow("one server through the node, node by address")
            << false << QString() << address << "dns-remote" << false;
        QTest::newRow("the system's resolver for the outbounds, node by name")
            << true << "dns-local" << name << "dns-local" << false;
        // Two servers and no resolver named: the default server, as before.
        QTest::newRow("two servers, none named, node by name")
            << true << QString() << name << "dns-remote" << true;
        QTest::newRow("the tunnel's server named, node by name")
            << true << "dns-remote" << name << "dns-remote" << true;
    }
    void loopsOnlyWhereTheRealCoreDoes() {
        QFETCH(bool, withLocal);
        QFETCH(QString, resolver);
        QFETCH(QString, node);
        QFETCH(QString, resolvedBy);
        QFETCH(bool, loops);
        const DnsPlan plan(document(withLocal, resolver, node));
        QVERIFY(plan.defaultServer() && plan.domainResolver());
        QCOMPARE(plan.defaultServer()->tag, QStringLiteral("dns-remote"));
        QCOMPARE(plan.domainResolver()->tag, resolvedBy);

        const auto line = loops ? std::optional(QStringLiteral("DNS query loopback in transport[dns-remote]"))
                                : std::nullopt;
        QCOMPARE(plan.loopback(QStringLiteral("proxy"), QStringLiteral("far.example")), line);
        QCOMPARE(plan.loopback(QStringLiteral("direct"), QStringLiteral("search.domestic.test")), line);
        // A hijacked query: the default server's own query waits on its detour.
        QCOMPARE(plan.loopback(QStringLiteral("proxy"), QStringLiteral("192.0.2.53"), {"dns-remote"}), line);
        // Nothing to look up: an address sent direct, anything blocked.
        QCOMPARE(plan.loopback(QStringLiteral("direct"), QStringLiteral("198.51.100.10")), std::nullopt);
        QCOMPARE(plan.loopback(QStringLiteral("block"), QStringLiteral("ads.example")), std::nullopt);
    }

    // The resolver's own strategy, else the DNS section's (the real core's lookup replaces "as_is" by it).
    void lookupStrategyOfTheNamesDialed_data() {
        QTest::addColumn<QString>("resolver"); // JSON of route.default_domain_resolver; empty: absent
        QTest::addColumn<QString>("dnsStrategy");
        QTest::addColumn<QString>("strategy");
        QTest::newRow("nothing named") << QString() << QString() << QString();
        QTest::newRow("a tag: the DNS section's") << R"("dns-local")"
                                                  << "ipv4_only"
                                                  << "ipv4_only";
        QTest::newRow("an object without a strategy: the DNS section's") << R"({"server":"dns-local"})"
                                                                         << "ipv4_only"
                                                                         << "ipv4_only";
        QTest::newRow("an object with as_is: the DNS section's")
            << R"({"server":"dns-local","strategy":"as_is"})"
            << "ipv4_only"
            << "ipv4_only";
        QTest::newRow("an object with its own: that one")
            << R"({"server":"dns-local","strategy":"prefer_ipv4"})"
            << "ipv4_only"
            << "prefer_ipv4";
    }
    void lookupStrategyOfTheNamesDialed() {
        QFETCH(QString, resolver);
        QFETCH(QString, dnsStrategy);
        QFETCH(QString, strategy);
        Json doc = document(true, QString(), QStringLiteral("n1.nodes.tavrin.test"));
        if (!resolver.isEmpty())
            doc["route"]["default_domain_resolver"] = Json::parse(resolver.toStdString());
        if (!dnsStrategy.isEmpty())
            doc["dns"]["strategy"] = dnsStrategy.toStdString();
        const DnsPlan plan(doc);
        QCOMPARE(plan.lookupStrategy(), strategy);
        QCOMPARE(plan.strategy(), dnsStrategy);
        QCOMPARE(plan.domainResolver()->tag, resolver.isEmpty() ? "dns-remote" : "dns-local");
    }

    void whatAStrategyKeeps_data() {
        QTest::addColumn<QString>("strategy");
        QTest::addColumn<QStringList>("found");
        QTest::addColumn<QString>("kept"); // the addresses in dial order, or the failure
        const QStringList both{"2001:db8::1", "192.0.2.1", "2001:db8::2", "192.0.2.2"};
        const QStringList v6{"2001:db8::1"};
        QTest::newRow("none: IPv4 first")
            << QString() << both << "192.0.2.1 192.0.2.2 2001:db8::1 2001:db8::2";
        QTest::newRow("as_is: IPv4 first")
            << "as_is" << both << "192.0.2.1 192.0.2.2 2001:db8::1 2001:db8::2";
        QTest::newRow("prefer_ipv4") << "prefer_ipv4" << both
                                     << "192.0.2.1 192.0.2.2 2001:db8::1 2001:db8::2";
        QTest::newRow("prefer_ipv6") << "prefer_ipv6" << both
                                     << "2001:db8::1 2001:db8::2 192.0.2.1 192.0.2.2";
        QTest::newRow("ipv4_only") << "ipv4_only" << both << "192.0.2.1 192.0.2.2";
        QTest::newRow("ipv6_only") << "ipv6_only" << both << "2001:db8::1 2001:db8::2";
        QTest::newRow("ipv4_only, an IPv6 name") << "ipv4_only" << v6 << "no IPv4 address for n.test";
        QTest::newRow("prefer_ipv4, an IPv6 name") << "prefer_ipv4" << v6 << "2001:db8::1";
        QTest::newRow("ipv6_only, an IPv4 name")
            << "ipv6_only" << QStringList{"192.0.2.1"} << "no IPv6 address for n.test";
        QTest::newRow("no address") << QString() << QStringList{} << "cannot resolve n.test";
        QTest::newRow("no address, ipv4_only") << "ipv4_only" << QStringList{} << "cannot resolve n.test";
    }
    void whatAStrategyKeeps() {
        QFETCH(QString, strategy);
        QFETCH(QStringList, found);
        QFETCH(QString, kept);
        QList<QHostAddress> addresses;
        for (const QString& a : found)
            addresses << QHostAddress(a);
        QString got;
        try {
            QStringList texts;
            for (const QHostAddress& a : underStrategy(addresses, strategy, QStringLiteral("n.test")))
                texts << a.toString();
            got = texts.join(u' ');
        } catch (const StreamError& e) {
            got = e.message();
        }
        QCOMPARE(got, kept);
    }

    void withoutServersTheSystemResolves() {
        const DnsPlan plan(Json::parse(R"({"outbounds": [{"type": "direct", "tag": "direct"}]})"));
        QVERIFY(!plan.defaultServer() && !plan.domainResolver());
        QCOMPARE(plan.loopback(QStringLiteral("direct"), QStringLiteral("search.domestic.test")),
                 std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestDnsPlan)
#include "test_dns_plan.moc"
