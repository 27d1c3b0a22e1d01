// The engine on the whole road, before a start: the real runtime backend and the real profile service
// against the provider stand-in. The engine refreshes the user's profile (the answer merged with the
// live signed manifest), orders its endpoints, probes the nodes with real TCP connects (node 1 silent,
// node 2 listening) and picks node 2 to start on.

#include "engine/engine_collaborators.h"
#include "engine/server_ping_service.h"
#include "engine/vpn_provider.h"
#include "platform/data_protection.h"
#include "services/api_client.h"
#include "services/preference_store.h"
#include "support/engine_harness.h"
#include "support/own_core_machine.h"
#include "support/provider_stub.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

using Access = VpnProviderTestAccess;

namespace {

// Token, device and user have to be the same in the client's session and in the stub's seed, so
// they are defined once for both.
const QString kToken = QStringLiteral("token-engine");
const QString kDevice = QStringLiteral("device-engine");
constexpr std::int64_t kUser = 100001;
const QString kNode1 = plan::node(1);
const QString kNode2 = plan::node(2);

} // namespace

class VpnProviderProfileE2ETest : public QObject {
    Q_OBJECT
    std::unique_ptr<OwnCoreMachine> _machine;
    std::unique_ptr<ProviderStub> _stub;
    QStringList _events;

    // Builds an engine on the real profile source and account backend. Both share one ApiClient,
    // so the session set on it here covers the requests of either. The engine also holds a pointer
    // to the machine's store and a log sink that captures this object, so it must go before the
    // fixture does.
    std::unique_ptr<VpnProvider> makeEngine() {
        auto api = std::make_shared<ApiClient>();
        api->setAuthSession(kToken, kDevice);
        auto profiles = std::make_shared<ConfigServiceProfileSource>(api);
        // The profile source takes the user id as text, while the seed below holds it as a number.
        profiles->setTelegramId(QString::number(kUser));

        VpnProviderCollaborators c = VpnProviderCollaborators::production();
        c.runtime = _machine->runtime();
        c.preferences = &_machine->store();
        c.profiles = profiles;
        c.account = std::make_shared<AuthServiceAccountBackend>(api, _machine->store());
        c.interfaces =
            WorkingTransportMemory::listingOfNames([] { return QStringList{QStringLiteral("wlan0")}; });
        c.logs.event = [this](const QString& tag, const QString& text) {
            _events << tag + QLatin1Char(' ') + text;
        };
        return std::make_unique<VpnProvider>(std::move(c));
    }

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        _machine = std::make_unique<OwnCoreMachine>();
        // This and the store directory below are process-wide settings, so they are made before an
        // engine exists and point into the machine's own folder.
        setDataProtectionKeyFile(_machine->filePath(QStringLiteral("dp.key")));
        // The manifest verifier keeps its sequence in the process-wide store.
        PreferenceStore::useDirectory(_machine->filePath(QStringLiteral("process")));
        _stub = std::make_unique<ProviderStub>();
        QVERIFY2(_stub->started(), qPrintable(_stub->error()));
        _stub->seed(bootstrapNodesSeed());
        // The device appears twice, in the account's list and in the session, and the session ties
        // the token to that account and device.
        _stub->seed(
            {{"accounts", Json::array({{{"telegram_id", kUser},
                                        {"devices", Json::array({{{"device_id", json::toStd(kDevice)}}})}}})},
             {"sessions", Json::array({{{"token", json::toStd(kToken)},
                                        {"telegram_id", kUser},
                                        {"device_id", json::toStd(kDevice)}}})}});
    }
    void cleanupTestCase() { _stub.reset(); }

    void refreshesOrdersAndPicksAReachableNode() {
        // Both hosts are locals of the test, so they stay up through the probe and the choice of
        // node that follows it.
        SilentHost silent(QHostAddress(kNode1), 443);
        TcpListeners listening({kNode2});
        QVERIFY(silent.ok() && listening.ok());
        auto engine = makeEngine();
        // Attached before the refresh, so that the signals it causes are counted. The check asks
        // for at least one, leaving the engine free to signal more often.
        QSignalSpy changes(engine.get(), &VpnProvider::changed);

        auto refreshed = runUntilDone(engine->refreshVpnConfig(true));
        QVERIFY(refreshed->done && !refreshed->error);
        QVERIFY(refreshed->value->fromNetwork);
        QVERIFY(engine->canConnect());
        QVERIFY(engine->pendingProfile()); // a candidate until a tunnel over it is confirmed
        QVERIFY(!engine->profileWarningKey());
        QVERIFY(changes.count() >= 1);

        QStringList ordered;
        for (const auto& e : Access::orderedEndpoints(*engine))
            ordered << e.id() + QLatin1Char('@') + e.serverIp();
        // Node 1 comes first although it is silent: no probe has run yet, so this is the order
        // before reachability is known.
        QCOMPARE(ordered,
                 (QStringList{QStringLiteral("n1-vless@") + kNode1, QStringLiteral("n2-vless@") + kNode2}));
        QCOMPARE(Access::nodesByPriority(*engine), (QStringList{kNode1, kNode2}));

        // Run on its own, without a connect, so the probe's result can be checked before a node is
        // chosen.
        auto probed = runUntilDone(Access::probeBeforeStart(*engine), 5000);
        QVERIFY(probed->done);
        // One line sums up the whole round for both nodes. The time after "ms=" varies from run to
        // run, so the check below compares just the end of the line.
        const QStringList probeLines = _events.filter(QStringLiteral("node probe ms="));
        QCOMPARE(probeLines.size(), 1);
        QVERIFY2(probeLines.first().endsWith(QStringLiteral(" n1/Helsinki:down n2/Amsterdam:up")),
                 qPrintable(probeLines.first()));
        // The engine remembers the result of the probe, and the choice of the first endpoint below
        // depends on it.
        QVERIFY(engine->isNodeUnreachable(kNode1));

        // The index counts into the engine's ordered list, so it is applied to that list as read
        // now. If the order is still node 1, node 2, the expected index is 1: position 0 is passed
        // over as unreachable.
        const int index = Access::initialEndpointIndex(*engine);
        QCOMPARE(Access::orderedEndpoints(*engine).at(index).serverIp(), kNode2);
        // Comparing the whole filtered list also proves that the choice was logged exactly once.
        // The reason stays "priority" even though a node ahead of it was skipped for being down.
        QCOMPARE(_events.filter(QStringLiteral("node start=")),
                 QStringList{QStringLiteral("node start=n2/Amsterdam reason=priority")});
        // The choice of index also sets the selected endpoint, with no connect called in this
        // test.
        QCOMPARE(engine->selectedEndpoint()->id(), QStringLiteral("n2-vless"));
    }
};

// A main without a GUI still creates the application object whose event loop the timed waits and
// network calls run on.
QTEST_GUILESS_MAIN(VpnProviderProfileE2ETest)
#include "test_vpn_provider_profile.moc"
