// The engine's account actions against the provider stand-in: each kind of sign-in, the automatic
// sign-in after the application objects are rebuilt, a device revoked by the server signed out at the
// next automatic sign-in, unlinking a device and issuing the recovery code. The engine runs over the
// real sign-in and profile services on the real event loop; only the tunnel runtime is a stand-in.

#include "support/account_engine.h"
#include "support/await_task.h"
#include "support/json_text.h"
#include "support/test_internet.h"

#include <QTest>

#include <algorithm>
#include <memory>

using namespace tavrin;
using namespace tavrin::testing;

class AccountActionsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AccountBench> _bench;

    // The application objects built anew on the same stored preferences, as after a restart.
    VpnProvider& restart() { return _bench->newEngine(); }
    Json lastJson(const char* path) { return _bench->stub->lastRequest(QLatin1String(path))["json"]; }

private slots:
    void init() { TAVRIN_START_PROVIDER_STUB(_bench); }
    void cleanup() { _bench.reset(); }

    void anonymousSignIn() {
        VpnProvider& e = restart();
        QVERIFY(resultOf(e.loginAnonymously()));
        QVERIFY(e.user());
        QVERIFY(e.isAuthenticated());
        QVERIFY(!e.messageKey());
        QVERIFY(!e.isLoading());
        QVERIFY(!_bench->stub->lastRequest(QStringLiteral("/api/auth/anon")).is_null());
        // The device count arrives in the background.
        QVERIFY(QTest::qWaitFor([&] { return e.deviceCount().has_value(); }, 5000));
        QCOMPARE(*e.deviceCount(), 1);
    }

    void codeSignIn() {
        _bench->stub->seed({{"codes", {{"424242", 777}}}});
        VpnProvider& e = restart();
        QVERIFY(resultOf(e.login(QStringLiteral(" 424242 "))));
        QCOMPARE(e.user()->telegramId(), QStringLiteral("777"));
        QCOMPARE(text(lastJson("/api/auth/verify-code")["code"]), "424242");
    }

    void wrongCodeGivesItsKey() {
        VpnProvider& e = restart();
        QVERIFY(!resultOf(e.login(QStringLiteral("000000"))));
        QCOMPARE(e.messageKey(), QStringLiteral("error_invalid_or_expired_code"));
        QVERIFY(!e.user());
    }

    // The phrase issued on one machine signs in on another, typed in the code field.
    void recoverySignInAndIssue() {
        VpnProvider& e = restart();
        QVERIFY(resultOf(e.loginAnonymously()));
        const QString first = e.user()->telegramId();
        QCOMPARE(resultOf(e.hasRecoveryCode()), std::optional<bool>(false));
        const auto phrase = resultOf(e.issueRecoveryCode());
        QVERIFY(phrase && AuthService::looksLikeRecoveryPhrase(*phrase));
        QCOMPARE(resultOf(e.hasRecoveryCode()), std::optional<bool>(true));

        e.logout();
        _bench->sandbox.prefs().remove(QStringLiteral("device_id"));
        _bench->sandbox.setMachineGuid(QStringLiteral("11111111-2222-3333-4444-555555555555"));
        VpnProvider& other = restart();
        QVERIFY(resultOf(other.login(*phrase)));
        QCOMPARE(other.user()->telegramId(), first);
        QCOMPARE(text(lastJson("/api/auth/recovery-login")["code"]), *phrase);
    }

    void chatBotLinkAndClaim() {
        VpnProvider& e = restart();
        QVERIFY(resultOf(e.loginAnonymously()));
        const QString anonymous = e.user()->telegramId();
        const BotLinkTokenResult link = resultOf(e.requestBotLinkToken());
        QVERIFY(!link.errorKey);
        QVERIFY(link.token && !link.token->isEmpty());
        QVERIFY(resultOf(e.claimLinkedAccount()));
        QVERIFY(e.user()->telegramId() != anonymous);
    }

    void automaticSignInAfterARestart() {
        VpnProvider& e = restart();
        QVERIFY(resultOf(e.loginAnonymously()));
        const QString id = e.user()->telegramId();

        VpnProvider& cached = restart();
        QVERIFY(resultOf(cached.tryCachedAutoLogin()));
        QCOMPARE(cached.user()->telegramId(), id);

        VpnProvider& online = restart();
        QVERIFY(resultOf(online.tryAutoLogin()));
        QCOMPARE(online.user()->telegramId(), id);
        QVERIFY(!_bench->stub->lastRequest(QStringLiteral("/api/user/") + id).is_null());
    }

    // Signed out, the next start finds no session.
    void signOutEndsTheSavedSession() {
        VpnProvider& e = restart();
        QVERIFY(resultOf(e.loginAnonymously()));
        e.logout();
        QVERIFY(!e.user());
        QVERIFY(!e.isAuthenticated());
        VpnProvider& next = restart();
        QVERIFY(!resultOf(next.tryCachedAutoLogin()));
        QVERIFY(!resultOf(next.tryAutoLogin()));
    }

    void revokedDeviceIsSignedOutAtTheNextStart() {
        VpnProvider& e = restart();
        QVERIFY(resultOf(e.loginAnonymously()));
        _bench->stub->revoke(
            {{"device_id", json::toStd(*_bench->sandbox.prefs().getString(QStringLiteral("device_id")))}});

        VpnProvider& next = restart();
        QVERIFY(resultOf(next.tryCachedAutoLogin()));
        QVERIFY(!resultOf(next.tryAutoLogin()));
        QVERIFY(!next.user());
        QVERIFY(!next.isAuthenticated());
        QCOMPARE(next.sessionEpoch(), 1);
        QCOMPARE(next.consumeSessionEndedReason(), QStringLiteral("session_device_revoked"));
        QVERIFY(!_bench->sandbox.prefs().contains(QStringLiteral("auth_session_token")));
    }

    // One account on two machines: the first unlinks the second.
    void unlinkADevice() {
        _bench->stub->seed({{"codes", {{"111111", 900}, {"222222", 900}}}});
        VpnProvider& second = restart();
        QVERIFY(resultOf(second.login(QStringLiteral("222222"))));
        const QString secondDevice = *_bench->sandbox.prefs().getString(QStringLiteral("device_id"));
        second.logout();
        _bench->sandbox.prefs().remove(QStringLiteral("device_id"));
        _bench->sandbox.setMachineGuid(QStringLiteral("99999999-2222-3333-4444-555555555555"));

        VpnProvider& e = restart();
        QVERIFY(resultOf(e.login(QStringLiteral("111111"))));
        const QList<Device> devices = resultOf(e.fetchDevices());
        QCOMPARE(devices.size(), 2);
        QVERIFY(std::any_of(devices.begin(), devices.end(),
                            [&](const Device& d) { return d.deviceId == secondDevice; }));

        QVERIFY(resultOf(e.revokeDevice(secondDevice)));
        QCOMPARE(e.deviceCount(), 1);
        const Json sent = lastJson("/api/user/devices/revoke");
        QVERIFY(sent["telegram_id"] == Json(900));
        QCOMPARE(text(sent["device_id"]), secondDevice);
        QCOMPARE(resultOf(e.fetchDevices()).size(), 1);
    }

    // Without the service the sign-in says why: its host is cut off while the internet works, or there
    // is no internet at all. A host that swallows the request is named without waiting for its limit:
    // the check's verdict cuts the request short, so it fails with the verdict's code, not a time-out.
    void unreachableServiceIsNamed_data() {
        QTest::addColumn<bool>("apiSilent");
        QTest::addColumn<bool>("anchorsUp");
        QTest::addColumn<QString>("key");
        // How the request itself failed, and the check's verdict.
        QTest::addColumn<QString>("failure");
        QTest::newRow("api silent, internet up") << true << true << "error_api_unreachable"
                                                 << "code=API_UNREACHABLE verdict=serverUnreachable";
        QTest::newRow("api refuses, internet up") << false << true << "error_api_unreachable"
                                                  << "code=NETWORK_UNAVAILABLE verdict=serverUnreachable";
        QTest::newRow("nothing answers") << false << false << "error_no_internet"
                                         << "code=NETWORK_UNAVAILABLE verdict=noInternet";
    }
    void unreachableServiceIsNamed() {
        QFETCH(bool, apiSilent);
        QFETCH(bool, anchorsUp);
        QFETCH(QString, key);
        QFETCH(QString, failure);
        _bench->stub.reset();
        std::unique_ptr<SilentHost> api;
        if (apiSilent)
            api = std::make_unique<SilentHost>(QHostAddress(QString(plan::kApi)), 443);
        const QStringList anchorAddresses = plan::anchors();
        TcpListeners anchors(anchorsUp ? anchorAddresses : QStringList{});
        QVERIFY(anchors.ok());
        VpnProvider& e = restart();
        QVERIFY(!resultOf(e.loginAnonymously(), std::chrono::seconds(15)));
        QCOMPARE(e.messageKey(), key);
        const QString line = QStringLiteral("auth anon transport_failed ") + failure + ' ';
        QVERIFY2(std::any_of(_bench->events.cbegin(), _bench->events.cend(),
                             [&](const QString& event) { return event.startsWith(line); }),
                 qPrintable(_bench->events.join('\n')));
    }
};

QTEST_GUILESS_MAIN(AccountActionsTest)
#include "test_account_actions.moc"
