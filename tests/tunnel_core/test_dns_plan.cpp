// Which DNS server resolves what the core's outbounds dial, and where that loops back into the tunnel:
// the document's one server through the node, against the same with the system's resolver named for
// the outbounds, for a node given by name and by address.

#include "src/dns_plan.h"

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

    void withoutServersTheSystemResolves() {
        const DnsPlan plan(Json::parse(R"({"outbounds": [{"type": "direct", "tag": "direct"}]})"));
        QVERIFY(!plan.defaultServer() && !plan.domainResolver());
        QCOMPARE(plan.loopback(QStringLiteral("direct"), QStringLiteral("search.domestic.test")),
                 std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestDnsPlan)
#include "test_dns_plan.moc"
