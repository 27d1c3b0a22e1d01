// The engine's live health on the whole road: connected through node A with the real runtime in
// system-proxy mode, A's v2ray killed with SIGKILL mid-session, and the engine fails over to node B
// without the user, the trace service then seeing B's address; and the runtime's "error" word after
// the tunnel core itself dies, which the engine answers with the same live failover.

#include "platform/data_protection.h"
#include "platform/windows_command_emulator.h"
#include "services/preference_store.h"
#include "services/runtime/vpn_runtime_service.h"
#include "services/runtime/windows_vpn_service.h"
#include "support/two_node_engine.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <signal.h>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

const QString kA = QStringLiteral("203.0.113.1");
const QString kB = QStringLiteral("203.0.113.2");

} // namespace

class VpnProviderLiveE2ETest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    std::unique_ptr<WindowsCommandEmulator> _emulator;
    std::unique_ptr<PreferenceStore> _store;
    std::unique_ptr<TraceProcess> _trace;
    std::unique_ptr<V2rayNode> _nodeA;
    std::unique_ptr<V2rayNode> _nodeB;

    std::unique_ptr<TwoNodeEngine> makeEngine() {
        return std::make_unique<TwoNodeEngine>(_dir.path(), *_emulator, *_store, *_nodeA, *_nodeB);
    }

    // Connected through node A.
    static bool connectOnA(TwoNodeEngine& road) {
        capture(road.engine().connect());
        return QTest::qWaitFor([&] { return road.connectedOn(kA); }, 40000);
    }

    static QString exitAddress(TwoNodeEngine& road) {
        auto answer = runUntilDone(road.runtime().checkPublicIp(), 20000);
        return answer->done && !answer->error && answer->value->body ? answer->value->body->trimmed()
                                                                     : QString();
    }

    static void stop(TwoNodeEngine& road) {
        auto stopped = runUntilDone(road.engine().disconnect(), 30000);
        QVERIFY(stopped->done);
    }

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        QVERIFY2(QFile::exists(qEnvironmentVariable("TAVRIN_CORE_PROGRAM")),
                 "TAVRIN_CORE_PROGRAM is not set");
        setDataProtectionKeyFile(_dir.filePath(QStringLiteral("dp.key")));
        PreferenceStore::useDirectory(_dir.filePath(QStringLiteral("process")));
        _emulator = std::make_unique<WindowsCommandEmulator>(_dir.filePath(QStringLiteral("machine.json")));
        _trace = std::make_unique<TraceProcess>();
        QVERIFY(_trace->started());
    }

    void init() {
        // Each case starts on node A: no node remembered as the last working one.
        _store = std::make_unique<PreferenceStore>(
            _dir.filePath(QStringLiteral("preferences-%1.json").arg(QTest::currentTestFunction())));
        _nodeA = std::make_unique<V2rayNode>(V2rayNode::Vless, kA);
        QVERIFY2(_nodeA->started(), qPrintable(_nodeA->error()));
        _nodeB = std::make_unique<V2rayNode>(V2rayNode::Vless, kB);
        QVERIFY2(_nodeB->started(), qPrintable(_nodeB->error()));
    }
    void cleanup() {
        _nodeA.reset();
        _nodeB.reset();
    }
    void cleanupTestCase() { _trace.reset(); }

    void nodeDeathFailsOverLive() {
        auto road = makeEngine();
        QVERIFY2(connectOnA(*road), qPrintable(road->text()));
        QCOMPARE(exitAddress(*road), kA);

        QElapsedTimer since;
        since.start();
        QVERIFY(_nodeA->kill());
        const bool movedToB = QTest::qWaitFor([&] { return road->connectedOn(kB); }, 40000);
        QVERIFY2(movedToB, qPrintable(road->text()));
        const QString text = road->text();
        qInfo().noquote() << "connected on B" << since.elapsed() << "ms after the kill;"
                          << (text.contains(QStringLiteral("native status event=error"))
                                  ? "the runtime's watchdog saw it first"
                                  : "the live checks saw it first");
        QVERIFY2(text.contains(QStringLiteral("failover started from=n1-vless_ws/vless")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("failover success active endpoint=n2-vless_ws/vless")));
        QCOMPARE(exitAddress(*road), kB);
        stop(*road);
    }

    void coreDeathSendsErrorAndFailsOver() {
        auto road = makeEngine();
        QVERIFY2(connectOnA(*road), qPrintable(road->text()));
        const qint64 pid = road->backend().coreProcessId();
        QVERIFY(pid > 0);
        ::kill(pid_t(pid), SIGKILL);
        const QString word = QStringLiteral("native status event=error current=connected");
        QVERIFY2(QTest::qWaitFor([&] { return road->hasLine(word); }, 10000), qPrintable(road->text()));
        QVERIFY2(QTest::qWaitFor([&] { return road->connectedOn(kB); }, 40000), qPrintable(road->text()));
        QVERIFY(road->hasLine(QStringLiteral("failover started from=n1-vless_ws/vless")));
        QCOMPARE(exitAddress(*road), kB);
        stop(*road);
    }
};

QTEST_GUILESS_MAIN(VpnProviderLiveE2ETest)
#include "test_vpn_provider_live.moc"
