// The profile service over the test internet: the configuration answer from the provider stand-in, its
// live manifest signed with the build's key and verified with the key asset the application ships, and
// each kind of bad manifest refused with its own reason, the shipped bootstrap manifest standing in.

#include "platform/data_protection.h"
#include "services/api_client.h"
#include "services/preference_store.h"
#include "services/vpn_config_service.h"
#include "support/console_lines.h"
#include "support/endpoint_ids.h"
#include "support/provider_stub.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// Drives the profile service through real refreshes against a provider stub and checks three
// things: which source supplied the profile, which reason was logged, and which manifest sequence
// was stored. Before each test and each data row, init() resets and reseeds the stub, then points
// the preference store at a new directory, so the tests share one stub process but no stored
// state. The token, device and user constants must match between the seeded session and the
// client's own session.
const QString kToken = QStringLiteral("token-e2e");
const QString kDevice = QStringLiteral("device-e2e");
constexpr std::int64_t kUser = 100001;

} // namespace

class VpnConfigServiceE2ETest : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    std::unique_ptr<ConsoleLines> _console;
    std::unique_ptr<ProviderStub> _stub;
    int _run = 0;

    // Runs the asynchronous refresh to its end and hands back a plain result. It throws on a
    // timeout or an error because QVERIFY returns without a value and so cannot be used in a
    // function that returns one; the value is read only after both checks pass.
    VpnConfigRefreshResult refresh(VpnConfigService& service) {
        auto done = runUntilDone(service.refreshProfile(true));
        if (!done->done || done->error)
            throw std::runtime_error("refresh failed");
        return *done->value;
    }

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        setDataProtectionKeyFile(_dir.filePath(QStringLiteral("dp.key")));
        _console = std::make_unique<ConsoleLines>();
        _stub = std::make_unique<ProviderStub>();
        QVERIFY2(_stub->started(), qPrintable(_stub->error()));
    }
    void cleanupTestCase() { _stub.reset(); }
    void init() {
        // The reset has to come before the seeds: a defect seeded by the previous data row would
        // otherwise spoil the next row's first refresh, which must succeed from the network.
        _stub->control("POST", QStringLiteral("/control/reset"));
        _stub->seed(bootstrapNodesSeed());
        _stub->seed(
            {{"accounts", Json::array({{{"telegram_id", kUser},
                                        {"devices", Json::array({{{"device_id", json::toStd(kDevice)}}})}}})},
             {"sessions", Json::array({{{"token", json::toStd(kToken)},
                                        {"telegram_id", kUser},
                                        {"device_id", json::toStd(kDevice)}}})}});
        // The counter gives run-1, run-2 and so on, so a sequence stored by one row cannot affect
        // the next row's rollback check.
        const QString dir = _dir.filePath(QStringLiteral("run-%1").arg(++_run));
        QDir().mkpath(dir);
        PreferenceStore::useDirectory(dir);
        ConsoleLines::clear();
    }

    void liveManifestMergesWithTheAnswer() {
        ApiClient api;
        api.setAuthSession(kToken, kDevice);
        VpnConfigService service(api);
        service.setTelegramId(QString::number(kUser));
        const auto result = refresh(service);
        QVERIFY(result.fromNetwork && result.changed);
        QCOMPARE(endpointIds(result.profile),
                 (QStringList{QStringLiteral("n1-vless"), QStringLiteral("n2-vless")}));
        QCOMPARE(result.profile.profileId(), std::optional<QString>(QStringLiteral("stub-default")));
        // Accepting the manifest stores its sequence, here 100 + 1 = 101.
        QCOMPARE(PreferenceStore::instance().getInt(QString::fromLatin1(ManifestVerifier::kLastSequenceKey)),
                 std::optional<std::int64_t>(ManifestPublisherFirstSequence + 1));
    }

    // Every scripted defect is refused for its own reason; nothing cached, so the bootstrap answers.
    void badManifestsAreRefused_data() {
        QTest::addColumn<QString>("defect");
        QTest::addColumn<QString>("reason");
        QTest::newRow("expired") << "expired"
                                 << "expired";
        QTest::newRow("bad signature") << "bad_signature"
                                       << "invalidSignature";
        QTest::newRow("older sequence") << "old_sequence"
                                        << "rollback";
        QTest::newRow("unknown key") << "unknown_key"
                                     << "invalidKeyId";
        QTest::newRow("forbidden field") << "forbidden_field"
                                         << "malformed";
        QTest::newRow("truncated") << "truncated"
                                   << "malformed";
    }
    // Refreshes twice with one service: a good manifest first stores sequence 101, which gives the
    // rollback row something to be older than, then the seeded defect must be refused.
    void badManifestsAreRefused() {
        QFETCH(QString, defect);
        QFETCH(QString, reason);
        ApiClient api;
        api.setAuthSession(kToken, kDevice);
        VpnConfigService service(api);
        service.setTelegramId(QString::number(kUser));
        QVERIFY(refresh(service).fromNetwork); // the stored sequence is now the stand-in's latest

        _stub->seed({{"signed_manifest", {{"defect", json::toStd(defect)}}}});
        // Drops the first refresh's lines, so the reason found below can only come from the
        // second.
        ConsoleLines::clear();
        const auto result = refresh(service);
        QVERIFY(!result.fromNetwork && result.fromBootstrap && !result.fromCache);
        QCOMPARE(endpointIds(result.profile),
                 (QStringList{QStringLiteral("n1-vless"), QStringLiteral("n2-vless")}));
        // The live and bootstrap profiles list the same endpoints, so the profile id is what tells
        // them apart: "bootstrap" here, "stub-default" after a live answer.
        QCOMPARE(result.profile.profileId(), std::optional<QString>(QStringLiteral("bootstrap")));
        // The trailing space makes the reason match as a whole word, as in "reason=rollback ".
        QVERIFY2(
            !ConsoleLines::containing(QStringLiteral("manifest=live reason=") + reason + QLatin1Char(' '))
                 .isEmpty(),
            qPrintable(ConsoleLines::lines().join(QLatin1Char('\n'))));
        // Still 101: a refused manifest neither raises nor lowers the stored sequence.
        QCOMPARE(PreferenceStore::instance().getInt(QString::fromLatin1(ManifestVerifier::kLastSequenceKey)),
                 std::optional<std::int64_t>(ManifestPublisherFirstSequence + 1));
    }

private:
    static constexpr std::int64_t ManifestPublisherFirstSequence = 100;
};

QTEST_GUILESS_MAIN(VpnConfigServiceE2ETest)
#include "test_vpn_config_service.moc"
