// The probes through the stand-in core's probe inbound on the whole road: the tunnel delay over a live
// VLESS tunnel to the captive-check host (and every way it fails), and the node handshake that the core
// opens directly to a node that answers, refuses, stalls or is no ping target.

#include "runtime/core_probes.h"
#include "runtime/windows_sing_box_config_builder.h"
#include "support/captive_portal.h"
#include "support/core_runner.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QFile>
#include <QTcpServer>
#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

const QString kProbePassword = QStringLiteral("5c1e9b7a3d2f4e6a8b0c1d2e3f405162");

// The document the runtime would write for node, with the probe inbound on probePort.
nlohmann::ordered_json probeDocument(const V2rayNode& node, quint16 probePort,
                                     const QStringList& nodeAddresses) {
    SingBoxConfigInputs inputs;
    inputs.nodeAddresses = nodeAddresses;
    inputs.probePassword = kProbePassword;
    inputs.probePort = probePort;
    inputs.routingMode = RoutingMode::standard;
    return nlohmann::ordered_json::parse(WindowsSingBoxConfigBuilder().build(node.link(), inputs).dump());
}

} // namespace

class TestCoreProbes : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        QVERIFY2(QFile::exists(CoreRunner::program()), "TAVRIN_CORE_PROGRAM is not set");
    }

    void tunnelDelay_data() {
        QTest::addColumn<bool>("nodeUp");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QByteArray>("statusLine");
        QTest::addColumn<QString>("leaf");
        QTest::addColumn<bool>("timed");
        QTest::addColumn<int>("requests"); // that reached the captive-check host
        const QByteArray ok = "HTTP/1.1 204 No Content";
        QTest::newRow("live tunnel") << true << kProbePassword << ok << "captive" << true << 2;
        QTest::newRow("node down") << false << kProbePassword << ok << "captive" << false << 0;
        QTest::newRow("wrong probe password") << true << "wrong" << ok << "captive" << false << 0;
        QTest::newRow("200 instead of 204")
            << true << kProbePassword << QByteArray("HTTP/1.1 200 OK") << "captive" << false << 1;
        QTest::newRow("204 of another protocol")
            << true << kProbePassword << QByteArray("HTTP/2 204") << "captive" << false << 1;
        QTest::newRow("certificate for other names") << true << kProbePassword << ok << "nodes" << false << 0;
    }
    void tunnelDelay() {
        QFETCH(bool, nodeUp);
        QFETCH(QString, password);
        QFETCH(QByteArray, statusLine);
        QFETCH(QString, leaf);
        QFETCH(bool, timed);
        QFETCH(int, requests);
        auto node = std::make_unique<V2rayNode>(V2rayNode::Vless);
        QVERIFY2(node->started(), qPrintable(node->error()));
        const QString nodeAddress = node->address();
        CaptivePortal portal(statusLine, leaf);
        QVERIFY(portal.ok());
        const quint16 probe = CoreRunner::freePort();
        CoreRunner core;
        QVERIFY2(core.start(probeDocument(*node, probe, {nodeAddress})), qPrintable(core.output()));
        if (!nodeUp)
            node.reset();

        auto result = runUntilDone(measureTunnelDelay(password, probe), 10000);
        QVERIFY(result->done);
        QVERIFY(!result->error);
        QCOMPARE(result->value->has_value(), timed);
        QCOMPARE(portal.requests().size(), requests);
        if (timed) {
            QVERIFY(**result->value >= 1);
            // Two identical requests on one connection, both through the tunnel (they leave from the node).
            for (const CaptivePortal::Request& request : portal.requests()) {
                QCOMPARE(request.peer, nodeAddress);
                QCOMPARE(request.connection, 1);
                QCOMPARE(request.head,
                         QByteArray("GET /generate_204 HTTP/1.1\r\nHost: captive.tavrin.test\r\n"
                                    "User-Agent: Kelvor\r\nAccept: */*\r\nConnection: keep-alive"));
            }
        }
        QCOMPARE(core.terminate(), 0);
    }

    void nodeHandshake_data() {
        QTest::addColumn<QString>("node");
        QTest::addColumn<bool>("timed");
        QTest::newRow("answers") << plan::node(5) << true;
        QTest::newRow("refuses") << plan::node(6) << false;
        QTest::newRow("stalls") << plan::node(7) << false;
        QTest::newRow("no ping target") << plan::node(8) << false;
    }
    void nodeHandshake() {
        QFETCH(QString, node);
        QFETCH(bool, timed);
        V2rayNode tunnel(V2rayNode::Vless);
        QVERIFY2(tunnel.started(), qPrintable(tunnel.error()));
        QTcpServer answering, notATarget;
        {
            InternetSide there;
            QVERIFY(answering.listen(QHostAddress(plan::node(5)), 443));
            QVERIFY(notATarget.listen(QHostAddress(plan::node(8)), 443));
        }
        SilentHost stalling(QHostAddress(plan::node(7)), 443);
        QVERIFY(stalling.ok());
        const quint16 probe = CoreRunner::freePort();
        CoreRunner core;
        QVERIFY2(core.start(probeDocument(tunnel, probe, {plan::node(5), plan::node(6), plan::node(7)})),
                 qPrintable(core.output()));

        // Two tries of at most a second each (the limit itself is checked on the virtual clock in
        // runtime_test_core_probes): a try without one never ends against the host that never answers.
        auto result = runUntilDone(measureNodeViaSocks(node, kProbePassword, probe), 10000);
        QVERIFY(result->done);
        QVERIFY(!result->error);
        QCOMPARE(result->value->has_value(), timed);
        QCOMPARE(core.terminate(), 0);
    }
};

QTEST_GUILESS_MAIN(TestCoreProbes)
#include "test_core_probes.moc"
