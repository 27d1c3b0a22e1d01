// The account screens against the provider stand-in, in the real window with real clicks: a guest
// offered its recovery phrase after sign-in, a chat-bot account with its devices (one unlinked), and the
// recovery phrase re-issued after the confirmation, shown and copied. The engine runs over the real
// sign-in and profile services; only the tunnel runtime is a stand-in.

#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"
#include "support/account_engine.h"
#include "support/await_task.h"
#include "support/engine_harness.h"
#include "support/json_text.h"
#include "support/test_internet.h"
#include "ui/screens/recovery_code_sheet_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTest>

#include <functional>
#include <memory>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

const char* const kOldPhrase = "apple river stone cloud eagle";

} // namespace

class AccountRoadTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AccountBench> _bench;
    std::unique_ptr<ScreenFixture> _fixture;

    // Signs in with signIn, then shows the window (which restores that session) on the main frame;
    // false when it does not get there.
    [[nodiscard]] bool openSignedIn(const std::function<QCoro::Task<bool>(VpnProvider&)>& signIn) {
        VpnProvider& engine = _bench->newEngine();
        ScreenFixture::Options options;
        options.vpn = &engine;
        options.locationChosen = true;
        options.loadWindow = false;
        _fixture = std::make_unique<ScreenFixture>(options);
        if (!resultOf(signIn(engine)))
            return false;
        // The sign-in leaves its configuration refreshes and the device count running. The application
        // loads its window before any sign-in; loading it here, on the same thread, would hold their
        // replies past the requests' limit.
        const bool settled = QTest::qWaitFor(
            [&] {
                return VpnProviderTestAccess::refreshesInFlight(engine) == 0 &&
                       engine.deviceCount().has_value();
            },
            60000);
        if (!settled) {
            qWarning("the sign-in's refreshes did not end");
            return false;
        }
        _fixture->open(QSize(826, 800));
        return _fixture->waitFor(QStringLiteral("main_navigation_screen"), 15000) != nullptr;
    }
    [[nodiscard]] bool openAccountTab() {
        _fixture->click(QStringLiteral("nav_rail_2"));
        return _fixture->waitFor(QStringLiteral("account_screen")) != nullptr;
    }
    Json accountOf(std::int64_t id) {
        Json state = _bench->stub->state();
        for (const Json& a : state["accounts"])
            if (a["telegram_id"] == Json(id))
                return a;
        return Json();
    }
    // The stand-in's account 777: a chat-bot account with a phrase, another device and a code.
    void seedChatBotAccount() {
        _bench->stub->seed(
            {{"accounts", Json::array({Json{{"telegram_id", 777},
                                            {"anonymous", false},
                                            {"recovery_phrase", kOldPhrase},
                                            {"devices", Json::array({Json{{"device_id", "office-pc"},
                                                                          {"device_name", "Office PC"},
                                                                          {"platform", "windows"}}})}}})},
             {"codes", {{"424242", 777}}}});
    }

private slots:
    void init() { TAVRIN_START_PROVIDER_STUB(_bench); }
    void cleanup() {
        _fixture.reset();
        _bench.reset();
    }

    // A new guest account has no phrase: the frame offers one at once, the one the provider stored.
    void guestOfferedItsPhrase() {
        _bench->stub->seed(
            {{"accounts", Json::array({Json{{"telegram_id", 900000000000}, {"anonymous", true}}})}});
        QVERIFY(openSignedIn([](VpnProvider& e) { return e.loginAnonymously(); }));
        QCOMPARE(_bench->engine->user()->telegramId(), QStringLiteral("900000000001"));
        QVERIFY(_fixture->waitFor(QStringLiteral("recovery_sheet"), 10000));
        const QString stored = text(accountOf(900000000001)["recovery_phrase"]);
        QVERIFY(!stored.isEmpty());
        QCOMPARE(textOf(_fixture->find(QStringLiteral("recovery_phrase"))),
                 RecoveryCodeSheetModel::formatted(stored));
        _fixture->click(QStringLiteral("recovery_saved"));
        QTRY_VERIFY(!_fixture->find(QStringLiteral("recovery_sheet")));

        QVERIFY(openAccountTab());
        QVERIFY(_fixture->find(QStringLiteral("account_guest")));
        QVERIFY(_fixture->find(QStringLiteral("account_telegram_link")));
        QTRY_COMPARE(textOf(_fixture->find(QStringLiteral("account_devices_count"))), QStringLiteral("1"));
    }

    // A chat-bot account on two devices: both listed, the other one unlinked with one tap.
    void chatBotAccountUnlinksADevice() {
        seedChatBotAccount();
        QVERIFY(openSignedIn([](VpnProvider& e) { return e.login(QStringLiteral("424242")); }));
        QVERIFY(openAccountTab());
        QVERIFY(!_fixture->find(QStringLiteral("account_guest")));
        QVERIFY(!_fixture->find(QStringLiteral("account_telegram_link")));
        QCOMPARE(textOf(_fixture->find(QStringLiteral("account_id"))),
                 QChar(0x2066) + QStringLiteral("***777") + QChar(0x2069));
        QTRY_COMPARE(textOf(_fixture->find(QStringLiteral("account_devices_count"))), QStringLiteral("2"));

        _fixture->click(QStringLiteral("account_my_devices"));
        QVERIFY(_fixture->waitFor(QStringLiteral("device_row_1"), 10000));
        const int office =
            textOf(_fixture->find(QStringLiteral("device_title_0"))) == QLatin1String("Office PC") ? 0 : 1;
        QCOMPARE(textOf(_fixture->find(QStringLiteral("device_title_%1").arg(office))),
                 QStringLiteral("Office PC"));
        QVERIFY(textOf(_fixture->find(QStringLiteral("device_detail_%1").arg(office)))
                    .startsWith(QLatin1String("windows")));
        QVERIFY(!_fixture->find(QStringLiteral("device_revoke_%1").arg(1 - office)));
        _fixture->click(QStringLiteral("device_revoke_%1").arg(office));
        // The list reloads without the other device.
        QTRY_VERIFY_WITH_TIMEOUT(_fixture->find(QStringLiteral("device_row_0")) &&
                                     !_fixture->find(QStringLiteral("device_row_1")),
                                 10000);
        QVERIFY(textOf(_fixture->find(QStringLiteral("device_title_0")))
                    .endsWith(_fixture->language->t(QStringLiteral("device_current"))));
        const Json devices = accountOf(777)["devices"];
        QCOMPARE(int(devices.size()), 1);
        QVERIFY(text(devices[0]["device_id"]) != QLatin1String("office-pc"));

        _fixture->click(QStringLiteral("devices_back"));
        QVERIFY(_fixture->waitFor(QStringLiteral("account_screen")));
        QTRY_COMPARE(textOf(_fixture->find(QStringLiteral("account_devices_count"))), QStringLiteral("1"));
    }

    // The account has a phrase: after the confirmation a new one replaces it, shown and copied.
    void recoveryPhraseReissued() {
        seedChatBotAccount();
        QVERIFY(openSignedIn([](VpnProvider& e) { return e.login(QStringLiteral("424242")); }));
        QVERIFY(openAccountTab());
        _fixture->click(QStringLiteral("account_recovery_code"));
        QVERIFY(_fixture->waitFor(QStringLiteral("recovery_reissue_confirm"), 10000));
        QCOMPARE(text(accountOf(777)["recovery_phrase"]), QLatin1String(kOldPhrase));
        _fixture->click(QStringLiteral("recovery_reissue_confirm"));
        QVERIFY(_fixture->waitFor(QStringLiteral("recovery_sheet"), 10000));
        const QString stored = text(accountOf(777)["recovery_phrase"]);
        QVERIFY(stored != QLatin1String(kOldPhrase));
        QCOMPARE(textOf(_fixture->find(QStringLiteral("recovery_phrase"))), stored);
        QGuiApplication::clipboard()->clear();
        _fixture->click(QStringLiteral("recovery_copy"));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), stored);
        _fixture->click(QStringLiteral("recovery_saved"));
        QTRY_VERIFY(!_fixture->find(QStringLiteral("recovery_sheet")));
    }
};

TAVRIN_SCREEN_TEST_MAIN(AccountRoadTest)
#include "test_account_road.moc"
