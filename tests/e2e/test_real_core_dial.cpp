// Each build of the real core on the whole road's first step: the document the builder writes for a
// node's share link starts it, and a request through its local proxy crosses the test internet over
// uTLS and TLS to a v2ray node and leaves from that node's address.

#include "config/build_config.h"
#include "runtime/windows_sing_box_config_builder.h"
#include "support/core_runner.h"
#include "support/real_core.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

class TestRealCoreDial : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        if (realCorePrograms().isEmpty()) {
            QVERIFY2(qEnvironmentVariable("CI") != u"true", "no real tunnel core was built");
            QSKIP("no real tunnel core was built (scripts/build_real_core)");
        }
    }

    void carriesThroughANode_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<int>("protocol");
        for (const QString& program : realCorePrograms()) {
            const QByteArray name = realCoreName(program).toUtf8();
            QTest::addRow("%s, VLESS", name.constData()) << program << int(V2rayNode::Vless);
            QTest::addRow("%s, Trojan", name.constData()) << program << int(V2rayNode::Trojan);
        }
    }

    void carriesThroughANode() {
        QFETCH(QString, program);
        QFETCH(int, protocol);
        V2rayNode node(V2rayNode::Protocol(protocol), plan::node(4));
        QVERIFY2(node.started(), qPrintable(node.error()));
        TraceProcess trace;
        QVERIFY(trace.started());

        SingBoxConfigInputs inputs;
        inputs.mainInboundKind = QStringLiteral("mixed");
        inputs.probePort = CoreRunner::freePort();
        inputs.nodeAddresses = {node.address()};
        CoreRunner core(program);
        QVERIFY2(core.start(WindowsSingBoxConfigBuilder().build(node.link(), inputs)),
                 qPrintable(core.output()));
        const QString trace4 = QStringLiteral("https://%1/cdn-cgi/trace").arg(QLatin1String(plan::kTrace));
        const QNetworkProxy proxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"),
                                  quint16(config::kLocalProxyPort));
        QCOMPARE(traceExitAddress(trace4, proxy), node.address());
        const int code = core.terminate();
        QVERIFY2(code == 0, qPrintable(QStringLiteral("exit %1\n").arg(code) + core.output()));
    }
};

QTEST_GUILESS_MAIN(TestRealCoreDial)
#include "test_real_core_dial.moc"
