// A manual switch on the whole road: the engine over the real runtime (own core, system proxy) connects
// through node A, the user picks node B while connected, and the engine stops A's tunnel, starts B's
// and confirms it; the trace service then sees B's address through the tunnel.

#include "engine/engine_collaborators.h"
#include "engine/vpn_provider.h"
#include "support/engine_harness.h"
#include "support/own_core_machine.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

const QString kNodeA = plan::node(1);
const QString kNodeB = plan::node(2);

// Makes a profile entry for a node that is already running, since its address and link are read
// from the node. The server address matters later: selectServer is given that address, not the id,
// and lastWorkingNode reports it.
VpnEndpoint endpointOf(const V2rayNode& node, const QString& id, const QString& location, int priority) {
    VpnEndpoint::Fields f;
    f.id = id;
    f.titleKey = QStringLiteral("servers_server_1");
    f.location = location;
    f.country = location;
    f.serverIp = node.address();
    f.configLink = node.link();
    f.protocol = QStringLiteral("vless");
    f.enabled = true;
    f.priority = priority;
    return VpnEndpoint(std::move(f));
}

} // namespace

class VpnProviderManualSwitchE2ETest : public QObject {
    Q_OBJECT
    std::unique_ptr<TraceProcess> _trace;
    std::unique_ptr<V2rayNode> _nodeA;
    std::unique_ptr<V2rayNode> _nodeB;
    std::unique_ptr<OwnCoreMachine> _machine;
    // Filled by both log sinks of the engine and not cleared, so a failure message shows the run
    // from its start.
    QStringList _lines;

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET_AND_CORE();
        _trace = std::make_unique<TraceProcess>();
        QVERIFY(_trace->started());
        _nodeA = std::make_unique<V2rayNode>(V2rayNode::Vless, kNodeA);
        QVERIFY2(_nodeA->started(), qPrintable(_nodeA->error()));
        _nodeB = std::make_unique<V2rayNode>(V2rayNode::Vless, kNodeB);
        QVERIFY2(_nodeB->started(), qPrintable(_nodeB->error()));
        _machine = std::make_unique<OwnCoreMachine>();
    }

    void switchFromAToBWhileConnected() {
        auto runtime = _machine->runtime();

        VpnProfile::Fields p;
        p.vlessLink = _nodeA->link();
        // The priorities decide where the first connect lands: 10 puts A ahead of B's 20, which
        // the check for a-vless after connecting relies on.
        p.endpoints = {endpointOf(*_nodeA, QStringLiteral("a-vless"), QStringLiteral("Helsinki"), 10),
                       endpointOf(*_nodeB, QStringLiteral("b-vless"), QStringLiteral("Amsterdam"), 20)};
        // Both exits are allowed because the same profile serves the tunnel before and after the
        // switch.
        p.allowedExitIps = QStringList{kNodeA, kNodeB};
        auto profiles = std::make_shared<FakeProfileSource>(systemScheduler());
        profiles->refreshes.push_back({0ms, FakeProfileSource::fresh(VpnProfile(std::move(p))), nullptr});

        VpnProviderCollaborators c = VpnProviderCollaborators::production();
        // The test keeps its own hold on the runtime, so it can ask for the public address
        // directly, without going through the engine.
        c.runtime = runtime;
        // A plain pointer into _machine, which therefore has to outlive the engine.
        c.preferences = &_machine->store();
        c.profiles = profiles;
        c.account = std::make_shared<FakeAccountBackend>(systemScheduler());
        c.interfaces =
            WorkingTransportMemory::listingOfNames([] { return QStringList{QStringLiteral("eth0")}; });
        // Console and event lines go into one list in the order they come, each as its tag, a
        // space and the text.
        c.logs.console = [this](const char* tag, const QString& text) {
            _lines << QLatin1String(tag) + QLatin1Char(' ') + text;
        };
        c.logs.event = [this](const QString& tag, const QString& text) {
            _lines << tag + QLatin1Char(' ') + text;
        };
        auto engine = std::make_unique<VpnProvider>(std::move(c));
        auto state = [&] { return engine->status().state(); };
        auto log = [&] { return _lines.join(u'\n'); };

        QVERIFY(runUntilDone(engine->refreshVpnConfig(true))->done);
        // The connect task is not awaited here; it advances while qWaitFor runs the event loop,
        // and its outcome is read from the engine's state.
        capture(engine->connect());
        QVERIFY2(QTest::qWaitFor([&] { return state() == VpnState::connected; }, 40000), qPrintable(log()));
        QCOMPARE(engine->activeEndpoint()->id(), QStringLiteral("a-vless"));
        QCOMPARE(*runUntilDone(runtime->checkPublicIp())->value, PublicIpCheckResult::address(kNodeA));

        // A true value means the pick was taken, not that the switch is over: A is still the
        // displayed endpoint right after it.
        auto took = runUntilDone(engine->selectServer(kNodeB));
        QVERIFY(took->done && *took->value);
        QCOMPARE(engine->displayEndpointForUi()->id(), QStringLiteral("a-vless")); // until B is confirmed
        // Both conditions are needed. The state may still be connected through A at the first
        // poll, so the state alone could pass before the switch begins. Testing it first also
        // means activeEndpoint is dereferenced only while connected.
        QVERIFY2(
            QTest::qWaitFor(
                [&] { return state() == VpnState::connected && engine->activeEndpoint()->id() == "b-vless"; },
                40000),
            qPrintable(log()));
        QVERIFY2(log().contains(QStringLiteral("manual switch started from=a-vless/vless to=b-vless/vless")),
                 qPrintable(log()));
        // A manual switch is confirmed with the same "failover success" line as an automatic one,
        // so the line before it is what tells the two apart.
        QVERIFY2(log().contains(QStringLiteral("failover success active endpoint=b-vless/vless")),
                 qPrintable(log()));
        QCOMPARE(*runUntilDone(runtime->checkPublicIp())->value, PublicIpCheckResult::address(kNodeB));
        // The two memories use different keys: the last working node is kept by address, the
        // selected endpoint by id.
        QCOMPARE(engine->lastWorkingNode(), std::optional<QString>(kNodeB));
        QCOMPARE(_machine->store().getString(QLatin1String(VpnProvider::kSelectedEndpointIdKey)),
                 std::optional<QString>(QStringLiteral("b-vless")));

        QVERIFY(runUntilDone(engine->disconnect(), 30000)->done);
        QCOMPARE(state(), VpnState::disconnected);
        // The state lambda dereferences engine, so it must not be called after this.
        engine.reset();
    }

    // Runs even when initTestCase ended early; resetting a pointer that was never filled does
    // nothing.
    void cleanupTestCase() {
        _nodeB.reset();
        _nodeA.reset();
        _trace.reset();
    }
};

QTEST_GUILESS_MAIN(VpnProviderManualSwitchE2ETest)
#include "test_vpn_provider_manual_switch.moc"
