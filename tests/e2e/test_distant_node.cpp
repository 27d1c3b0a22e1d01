// A node far away (300 ms per round trip, through a delaying relay in front of it) carries a start in
// both own-core modes: each phase of the exit-address check has a limit of its own, so the round
// trips of the core's dial, the CONNECT answer, the handshake and the answer add up without failing.

#include "support/await_task.h"
#include "support/delaying_relay.h"
#include "support/own_core_machine.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {
const QString kNode = plan::node(1);
const QString kRelay = plan::node(2);
} // namespace

class DistantNodeTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET_AND_CORE();
        _trace = std::make_unique<TraceProcess>();
        QVERIFY(_trace->started());
        _node = std::make_unique<V2rayNode>(V2rayNode::Vless, kNode);
        QVERIFY2(_node->started(), qPrintable(_node->error()));
        _relay = std::make_unique<DelayingRelay>(QHostAddress(kRelay), 443, QHostAddress(kNode), 443, 150ms);
        QVERIFY(_relay->listening());
    }

    void startPassesInBothModes_data() {
        QTest::addColumn<bool>("elevated");
        QTest::addColumn<QString>("mode");
        QTest::newRow("system proxy") << false << "system_proxy";
        QTest::newRow("tun") << true << "tun";
    }
    void startPassesInBothModes() {
        QFETCH(bool, elevated);
        QFETCH(QString, mode);
        OwnCoreMachine machine;
        machine.emulator().setElevated(elevated);
        WindowsVpnService backend(machine.runtimeOptions());
        resultOf(backend.settled());

        QString link = _node->link();
        link.replace("@" + kNode + ":", "@" + kRelay + ":");
        const bool started = resultOf(backend.startVpn(link, VpnStartBudget{6000ms, true}), 40s);
        const QString log = backend.sessionLog().lines().join('\n');
        if (!started)
            qWarning().noquote() << log; // a failure message alone is cut short
        QVERIFY(started);
        QVERIFY2(log.contains("core_mode=" + mode), qPrintable(log));
        QVERIFY2(log.contains("got=" + kNode + " allowed=true"), qPrintable(log));
        // With one limit over every phase the start itself fails, so the start is what is checked: a
        // probe that times out before the core listens is only the machine's load.
        QVERIFY(resultOf(backend.stopVpn(), 30s));
    }

    void cleanupTestCase() {
        _relay.reset();
        _node.reset();
        _trace.reset();
    }

private:
    std::unique_ptr<TraceProcess> _trace;
    std::unique_ptr<V2rayNode> _node;
    std::unique_ptr<DelayingRelay> _relay;
};

QTEST_GUILESS_MAIN(DistantNodeTest)
#include "test_distant_node.moc"
