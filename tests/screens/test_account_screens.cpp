// The account tab, the devices page and the two sheets in the real window over the real engine (fake
// account backend), driven with real clicks: who is shown, the re-issue question and the recovery
// sheet with its copy, a tap outside each sheet, the chat-bot link claimed on return, unlinking a
// device, the news channel failing and sign-out.

#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"
#include "support/capture.h"
#include "support/engine_harness.h"
#include "ui/screens/account_view_model.h"
#include "ui/screens/main_navigation_view_model.h"
#include "ui/screens/telegram_link_sheet_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

QString isolated(const QString& text) {
    return QChar(0x2066) + text + QChar(0x2069);
}

} // namespace

class AccountScreensTest : public QObject {
    Q_OBJECT

private slots:
    void init() {
        harness = std::make_unique<EngineHarness>();
        botOpens = 0;
        TelegramLinkSheetModel::Backend link;
        link.openBot = [this](QString) -> QCoro::Task<bool> {
            ++botOpens;
            co_return true;
        };
        TelegramLinkSheetModel::setBackendForTests(link);
        AccountViewModel::Backend account;
        account.openNewsChannel = []() -> QCoro::Task<bool> { co_return false; };
        AccountViewModel::setBackendForTests(account);
        MainNavigationViewModel::Backend nav;
        nav.fetch = []() -> QCoro::Task<std::optional<Announcement>> { co_return std::nullopt; };
        nav.scheduler = &harness->time;
        MainNavigationViewModel::setBackendForTests(nav);
    }
    void cleanup() {
        fixture.reset();
        harness.reset();
        TelegramLinkSheetModel::setBackendForTests(std::nullopt);
        AccountViewModel::setBackendForTests(std::nullopt);
        MainNavigationViewModel::setBackendForTests(std::nullopt);
    }

    // A message raised from the sheet is seen above it, and takes no input: a tap on the bar where it
    // lies over the sheet's button presses that button.
    void snackBarAboveTheSheet() {
        openAccountTab(QStringLiteral("123456789"));
        fixture->click(QStringLiteral("account_recovery_code"));
        fixture->click(QStringLiteral("recovery_reissue_confirm"));
        QVERIFY(fixture->waitForPopup(QStringLiteral("recovery_sheet")));
        fixture->click(QStringLiteral("recovery_copy"));
        QQuickItem* bar = fixture->waitFor(QStringLiteral("snack_bar"));
        QVERIFY(bar);
        QCOMPARE(fixture->app->snackBar()->text(),
                 fixture->language->t(QStringLiteral("recovery_code_copied")));
        QQuickItem* saved = fixture->find(QStringLiteral("recovery_saved"));
        QVERIFY(saved);
        const QRectF both =
            bar->mapRectToScene(QRectF(0, 0, bar->width(), bar->height()))
                .intersected(saved->mapRectToScene(QRectF(0, 0, saved->width(), saved->height())));
        QVERIFY2(both.height() > 4, "the bar lies over the sheet's main button");
        // At the bar's trailing end, clear of its text.
        const QPoint at(int(both.right()) - 12, int(both.center().y()));
        QVERIFY(fixture->snackBarOnTopAt(at));
        QTest::mouseClick(fixture->window(), Qt::LeftButton, {}, at);
        QTRY_VERIFY(!fixture->find(QStringLiteral("recovery_sheet")));
    }

    void whoIsShown_data() {
        QTest::addColumn<QString>("id");
        QTest::addColumn<bool>("guest");
        QTest::newRow("guest") << "900000000001" << true;
        QTest::newRow("chat-bot account") << "123456789" << false;
    }
    void whoIsShown() {
        QFETCH(QString, id);
        QFETCH(bool, guest);
        openAccountTab(id, 3);
        QCOMPARE(fixture->find(QStringLiteral("account_guest")) != nullptr, guest);
        QCOMPARE(fixture->find(QStringLiteral("account_telegram_link")) != nullptr, guest);
        if (!guest)
            QCOMPARE(textOf(fixture->find(QStringLiteral("account_id"))),
                     isolated(QStringLiteral("***6789")));
        QTRY_COMPARE(textOf(fixture->find(QStringLiteral("account_devices_count"))), QStringLiteral("3"));
    }

    // The account has a phrase (the fake says so): "later" keeps it, "re-issue" shows a new one, which is
    // copied with its spaces; a tap outside leaves the sheet, "saved" closes it.
    void recoveryCodeReissued() {
        openAccountTab(QStringLiteral("123456789"));
        fixture->click(QStringLiteral("account_recovery_code"));
        fixture->click(QStringLiteral("recovery_reissue_later"));
        QTRY_VERIFY(!fixture->find(QStringLiteral("recovery_reissue_text")));
        QTest::qWait(100);
        QVERIFY(!fixture->find(QStringLiteral("recovery_sheet")));

        fixture->click(QStringLiteral("account_recovery_code"));
        fixture->click(QStringLiteral("recovery_reissue_confirm"));
        QVERIFY(fixture->waitFor(QStringLiteral("recovery_sheet")));
        QTest::qWait(300); // the sheet's open transition
        QCOMPARE(textOf(fixture->find(QStringLiteral("recovery_phrase"))),
                 QStringLiteral("alpha bravo charlie delta echo"));
        QGuiApplication::clipboard()->clear();
        // What the snack bar shows, however briefly.
        QStringList snacks;
        AppSnackBar* bar = fixture->app->snackBar();
        const QObject listening;
        QObject::connect(bar, &AppSnackBar::changed, &listening, [&] {
            if (bar->isShown())
                snacks << bar->text();
        });
        fixture->click(QStringLiteral("recovery_copy"));
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("alpha bravo charlie delta echo"));
        // Beside the text, what keeps Windows from putting it in the clipboard history or the cloud.
        const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
        QVERIFY(copied);
        for (const char* format : {"ExcludeClipboardContentFromMonitorProcessing",
                                   "CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"})
            QCOMPARE(
                copied->data(
                    QStringLiteral("application/x-qt-windows-mime;value=\"%1\"").arg(QLatin1String(format))),
                QByteArray(4, '\0'));
        QTRY_COMPARE(snacks, QStringList{fixture->language->t(QStringLiteral("recovery_code_copied"))});
        QTest::mouseClick(fixture->window(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
        QTest::qWait(200);
        QVERIFY(fixture->find(QStringLiteral("recovery_sheet")));
        fixture->click(QStringLiteral("recovery_saved"));
        QTRY_VERIFY(!fixture->find(QStringLiteral("recovery_sheet")));
    }

    // A guest links the chat bot: the bot opens, the return to the foreground claims the link and the
    // sheet closes. A tap outside closes the sheet too.
    void chatBotLink() {
        openAccountTab(QStringLiteral("900000000001"));
        fixture->click(QStringLiteral("account_telegram_link"));
        QVERIFY(fixture->waitFor(QStringLiteral("telegram_link_sheet")));
        QTest::qWait(200);
        QTest::mouseClick(fixture->window(), Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
        QTRY_VERIFY(!fixture->find(QStringLiteral("telegram_link_sheet")));

        fixture->click(QStringLiteral("account_telegram_link"));
        fixture->click(QStringLiteral("telegram_link_open_bot"));
        QTRY_COMPARE(botOpens, 1);
        const int claimsBefore = int(harness->account->requests.count(QStringLiteral("claim")));
        harness->account->signedIn = User(QStringLiteral("555"));
        emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
        QTRY_VERIFY(!fixture->find(QStringLiteral("telegram_link_sheet")));
        QCOMPARE(harness->account->requests.count(QStringLiteral("claim")), claimsBefore + 1);
        // Now a chat-bot account.
        QTRY_COMPARE(textOf(fixture->find(QStringLiteral("account_id"))), isolated(QStringLiteral("***555")));
        QVERIFY(!fixture->find(QStringLiteral("account_telegram_link")));
    }

    // The devices page lists the account's devices; one tap unlinks one, the list reloads without it.
    void devicesListedAndOneUnlinked() {
        harness->account->getAnswer =
            Json{{"devices",
                  Json::array({Json{{"device_id", "here"}, {"device_name", "This PC"}, {"current", true}},
                               Json{{"device_id", "there"},
                                    {"device_name", "Laptop"},
                                    {"platform", "windows"},
                                    {"last_seen_at", "2026-03-05T12:00:00Z"}}})}};
        harness->account->postAnswer = Json{{"status", "ok"}};
        openAccountTab(QStringLiteral("777"));
        fixture->click(QStringLiteral("account_my_devices"));
        QVERIFY(fixture->waitFor(QStringLiteral("devices_screen")));
        QVERIFY(fixture->waitFor(QStringLiteral("device_row_1")));
        QCOMPARE(textOf(fixture->find(QStringLiteral("device_title_0"))),
                 QStringLiteral("This PC \u00B7 ") + fixture->language->t(QStringLiteral("device_current")));
        QVERIFY(!fixture->find(QStringLiteral("device_revoke_0")));
        QCOMPARE(textOf(fixture->find(QStringLiteral("device_detail_1"))),
                 QStringLiteral("windows \u00B7 ") +
                     fixture->language->t(QStringLiteral("device_last_seen")) + QLatin1Char(' ') +
                     QDateTime(QDate(2026, 3, 5), QTime(12, 0), Qt::UTC)
                         .toLocalTime()
                         .toString(QStringLiteral("dd.MM.yyyy")));

        harness->account->getAnswer =
            Json::parse(R"({"devices": [{"device_id": "here", "device_name": "This PC", "current": true}]})");
        fixture->click(QStringLiteral("device_revoke_1"));
        QTRY_VERIFY(fixture->find(QStringLiteral("device_row_0")) &&
                    !fixture->find(QStringLiteral("device_row_1")));
        QVERIFY(harness->account->lastPostBody == (Json{{"telegram_id", 777}, {"device_id", "there"}}));

        fixture->click(QStringLiteral("devices_back"));
        QVERIFY(fixture->waitFor(QStringLiteral("account_screen")));
        QTRY_COMPARE(textOf(fixture->find(QStringLiteral("account_devices_count"))), QStringLiteral("1"));
    }

    void newsChannelAndSignOut() {
        openAccountTab(QStringLiteral("777"));
        fixture->click(QStringLiteral("account_news_channel"));
        QTRY_COMPARE(textOf(fixture->find(QStringLiteral("snack_bar_text"))),
                     fixture->language->t(QStringLiteral("telegram_bot_open_failed")));
        fixture->click(QStringLiteral("account_logout"));
        QVERIFY(fixture->waitFor(QStringLiteral("login_screen")));
        QVERIFY(!harness->engine().user());
    }

private:
    // Signed in as id, the window on the account tab.
    void openAccountTab(const QString& id, int devices = -1) {
        harness->account->signedIn = User(id);
        if (devices >= 0 && !harness->account->getAnswer.contains("devices")) {
            Json list = Json::array();
            for (int i = 0; i < devices; ++i)
                list.push_back(Json{{"device_id", "d" + std::to_string(i)}});
            harness->account->getAnswer = Json{{"devices", list}};
        }
        // Signed in as the sign-in screen would leave it.
        const auto restored = capture(harness->engine().tryCachedAutoLogin());
        QTRY_VERIFY(restored->done && *restored->value);
        ScreenFixture::Options options;
        options.vpn = &harness->engine();
        options.locationChosen = true;
        // Tall enough that every row of the account screen is in sight.
        options.size = QSize(826, 800);
        fixture = std::make_unique<ScreenFixture>(options);
        QVERIFY(fixture->waitFor(QStringLiteral("main_navigation_screen")));
        if (devices >= 0)
            capture(harness->engine().refreshDeviceCounts());
        fixture->click(QStringLiteral("nav_rail_2"));
        QVERIFY(fixture->waitFor(QStringLiteral("account_screen")));
    }

    std::unique_ptr<EngineHarness> harness;
    std::unique_ptr<ScreenFixture> fixture;
    int botOpens = 0;
};

TAVRIN_SCREEN_TEST_MAIN(AccountScreensTest)
#include "test_account_screens.moc"
