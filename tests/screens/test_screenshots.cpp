// Every screen built so far, in all four languages (Persian right to left), saved as a PNG under the
// build tree's screenshots/ and checked for texts that overflow, are cut without an ellipsis, or lay
// out a glyph that no font has.

#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"
#include "support/capture.h"
#include "support/engine_harness.h"
#include "ui/screens/account_view_model.h"
#include "ui/screens/main_navigation_view_model.h"
#include "ui/screens/support_chat_view_model.h"

#include <QTest>

#include <algorithm>
#include <functional>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// Drives the real window to one screen at a time and checks each picture's texts. The table from
// screens() pairs a name and fixture options with a show function; screens_data crosses it with
// the languages, and the test of the same name rebuilds it, picks one entry, opens the window,
// runs show, then saves and audits. Steps that fail inside show throw, which the test turns into a
// failure. Two globals link the parts: announce steers the announcement backend, and harness holds
// the engine that account screens use, which must be made before the fixture and outlive it.
struct Screen {
    // Serves as both the row's name, followed by the language, and the name passed to the
    // screenshot, so two entries must not share one.
    const char* name;
    // The test works on a copy: it turns loadWindow off in it, and for an entry with an engine
    // also sets vpn and locationChosen, so values given here for those are overridden.
    ScreenFixture::Options options;
    // Brings the window to the screen and yields the objectName that shows it.
    std::function<QString(ScreenFixture&)> show;
    // When set, the window serves the real engine over fakes, scripted by this.
    std::function<void(EngineHarness&)> engine = {};
};

// Whether the provider has an announcement.
bool announce = false;

// The engine of a screen that shows account data.
std::unique_ptr<EngineHarness> harness;

// Signed in as id with three devices, one of them this one.
std::function<void(EngineHarness&)> signedInAs(const char* id) {
    // The lambda runs long after signedInAs has returned and keeps only the pointer, so id must be
    // a string literal or something else that lives as long as the table.
    return [id](EngineHarness& h) {
        h.account->signedIn = User(QString::fromLatin1(id));
        // The three devices differ in how much they say: the first is marked current, the second
        // has no such mark, and the third carries nothing but its id, so the device list is also
        // drawn for an entry without name, platform or last-seen time.
        h.account->getAnswer = Json{{"devices", Json::array({Json{{"device_id", "a"},
                                                                  {"device_name", "DESKTOP-7Q2KD4M"},
                                                                  {"platform", "windows"},
                                                                  {"last_seen_at", "2026-03-05T12:00:00Z"},
                                                                  {"current", true}},
                                                             Json{{"device_id", "b"},
                                                                  {"device_name", "Pixel 8"},
                                                                  {"platform", "android"},
                                                                  {"last_seen_at", "2026-02-11T08:30:00Z"}},
                                                             Json{{"device_id", "c"}}})}};
        // Signed in as the sign-in screen would leave it.
        const auto restored = capture(h.engine().tryCachedAutoLogin());
        // Runs the event loop until the restore has finished, because the account screens must
        // find an engine that is already signed in when the window opens.
        if (!QTest::qWaitFor([&] { return restored->done; }))
            throw std::runtime_error("no signed-in engine");
        // Only started here: nothing in this function waits for the counts, so a show function has
        // to wait for the items it needs.
        capture(h.engine().refreshDeviceCounts());
    };
}

// Declared ahead because accountTab calls it before its definition.
QString waitAndName(ScreenFixture& f, const char* objectName);

// Waits for the main screen before clicking, since the navigation rail belongs to it. The account
// entries build on this and must start authenticated.
QString accountTab(ScreenFixture& f) {
    waitAndName(f, "main_navigation_screen");
    f.click(QStringLiteral("nav_rail_2"));
    return waitAndName(f, "account_screen");
}

// Turns a timeout into an exception, because QVERIFY does a bare return and cannot be used in a
// function that yields a value. The name comes back so that a call can be nested, as in
// f.click(waitAndName(f, "consent_accept")), which clicks only once the item is there.
QString waitAndName(ScreenFixture& f, const char* objectName) {
    if (!f.waitFor(QString::fromLatin1(objectName)))
        throw std::runtime_error(std::string("screen not shown: ") + objectName);
    return QString::fromLatin1(objectName);
}

// Used directly as the settings entry's show function and as the first step of settingsDialog.
QString settingsTab(ScreenFixture& f) {
    waitAndName(f, "main_navigation_screen");
    f.click(QStringLiteral("nav_rail_3"));
    return waitAndName(f, "settings_screen");
}

// The dialog of a settings row, open (shown is an item in it), after bringing the row into view.
QString settingsDialog(ScreenFixture& f, const char* row, const char* dialog, const char* shown) {
    settingsTab(f);
    QQuickItem* item = f.find(QString::fromLatin1(row));
    // A row further down the list may lie outside the window at its default size, where a click on
    // its centre would miss it.
    f.scrollTo(QStringLiteral("settings_list"), item, 40);
    f.click(item);
    waitAndName(f, shown);
    f.waitForPopup(QString::fromLatin1(dialog));
    return QString::fromLatin1(shown);
}

// The support chat over a conversation with support (closed when closed is set).
QString showSupportChat(ScreenFixture& f, bool closed, const char* shown) {
    SupportChatViewModel::Backend backend;
    // The body has no co_await, and a QCoro task starts running at once, so closed is read before
    // the call returns and the coroutine does not depend on the lambda living on.
    backend.fetchThread = [closed]() -> QCoro::Task<SupportThread> {
        const QDateTime at(QDate(2026, 3, 4), QTime(9, 5));
        // Fixed times keep the picture the same from run to run: the messages stand at 09:05,
        // 09:15 (600 s later) and 09:17 (720 s after the first).
        co_return SupportThread{
            {{1, QStringLiteral("in"), QStringLiteral("The tunnel drops every few minutes on my home Wi-Fi."),
              at},
             {2, QStringLiteral("out"),
              QStringLiteral("Thanks! Which server do you use? Please send a diagnostics report from the "
                             "settings."),
              at.addSecs(600)},
             {3, QStringLiteral("in"), QStringLiteral("Finland, sent."), at.addSecs(720)}},
            closed ? QStringLiteral("closed") : QStringLiteral("open"),
            1};
    };
    // Marking messages as seen has no effect here; the task is finished as soon as it is made.
    backend.markSeenOutId = [](std::int64_t) -> QCoro::Task<void> { co_return; };
    // Has to come before the push below, so that the chat page finds this backend when it is
    // created.
    SupportChatViewModel::setBackendForTests(backend);
    // The chat is reached from sign-in, so entries that use this function start signed out with a
    // location chosen.
    waitAndName(f, "login_screen");
    f.app->router()->push(QStringLiteral("/support"));
    waitAndName(f, "support_bubble_2");
    QTest::qWait(400); // the scroll to the end
    return waitAndName(f, shown);
}

// Builds the table anew on each call. The order is the same each time, which is what lets a test
// row refer to an entry by its index alone.
QList<Screen> screens() {
    return {
        {"location", {}, [](ScreenFixture& f) { return waitAndName(f, "location_language_screen"); }},
        {"login",
         {.locationChosen = true},
         [](ScreenFixture& f) {
             waitAndName(f, "login_screen");
             // The picture is meant to show the consent dialog over the sign-in page, so an
             // unopened dialog fails the entry even though the page itself is there.
             if (!f.waitForPopup(QStringLiteral("consent_dialog")))
                 throw std::runtime_error("the consent dialog did not open");
             return QStringLiteral("login_screen");
         }},
        {"login_code",
         {.locationChosen = true},
         [](ScreenFixture& f) {
             waitAndName(f, "login_screen");
             f.click(waitAndName(f, "consent_accept"));
             // The dialog has to be gone before the next click, or it would take the click meant
             // for the page beneath.
             f.waitForPopup(QStringLiteral("consent_dialog"), false);
             f.click(waitAndName(f, "login_have_code"));
             // Types the digits as key events, so the code field must have the focus. Looping over
             // a QByteArray gives exactly the six digits; a plain string literal would also yield
             // its terminating zero.
             for (char c : QByteArrayLiteral("123456"))
                 QTest::keyClick(f.window(), c);
             return waitAndName(f, "login_code_field");
         }},
        {"privacy",
         {.locationChosen = true},
         [](ScreenFixture& f) {
             waitAndName(f, "login_screen");
             f.app->router()->push(QStringLiteral("/privacy"));
             return waitAndName(f, "privacy_screen");
         }},
        // The whole page at once, in a window tall enough for every row.
        {"settings", {.authenticated = true, .size = {826, 1100}}, settingsTab},
        {"settings_location_dialog",
         {.authenticated = true},
         [](ScreenFixture& f) {
             return settingsDialog(f, "settings_location", "settings_location_dialog",
                                   "settings_location_ru");
         }},
        {"settings_about_dialog",
         {.authenticated = true},
         [](ScreenFixture& f) {
             return settingsDialog(f, "settings_about", "settings_about_dialog", "about_channel");
         }},
        {"main",
         {.authenticated = true},
         [](ScreenFixture& f) { return waitAndName(f, "main_navigation_screen"); }},
        {"servers",
         {.authenticated = true},
         [](ScreenFixture& f) {
             waitAndName(f, "main_navigation_screen");
             f.click(QStringLiteral("nav_rail_1"));
             return waitAndName(f, "servers_screen");
         }},
        // A row held down: the ink splash of the press.
        {"servers_pressed",
         {.authenticated = true},
         [](ScreenFixture& f) {
             waitAndName(f, "main_navigation_screen");
             f.click(QStringLiteral("nav_rail_1"));
             QQuickItem* row = f.waitFor(QStringLiteral("server_row_1"));
             if (!row)
                 throw std::runtime_error("no server row");
             // Pressed and not released, so the row is still held when the screenshot is taken;
             // the window goes away with the fixture at the end of the test row.
             QTest::mousePress(f.window(), Qt::LeftButton, {}, f.centreOf(row).toPoint());
             // Waits for the row itself to report the press, so that the pause after it measures
             // the splash from a press that has really arrived.
             if (!QTest::qWaitFor([row] { return row->property("pressed").toBool(); }, 2000))
                 throw std::runtime_error("the row was not pressed");
             QTest::qWait(300); // the splash spreading out
             return QStringLiteral("servers_screen");
         }},
        // A message raised while a dialog is open is shown above it.
        {"snack_bar_over_dialog",
         {.authenticated = true},
         [](ScreenFixture& f) {
             waitAndName(f, "main_navigation_screen");
             f.engine.set(VpnState::connected);
             // With the tunnel connected, a close request opens the quit dialog instead of
             // quitting. The message must be raised after that: one shown earlier would lie under
             // the dialog's scrim.
             f.app->closeRequested();
             f.waitForPopup(QStringLiteral("quit_prompt_dialog"));
             f.app->snackBar()->show(f.language->t(QStringLiteral("connect_failed_hint")), true);
             return waitAndName(f, "snack_bar");
         }},
        {"announcement",
         {.authenticated = true},
         [](ScreenFixture& f) {
             waitAndName(f, "main_navigation_screen");
             // Until now the backend has answered that there is nothing, so the main screen came
             // up without the overlay. With the flag set, invoking start makes the view model
             // fetch again.
             announce = true;
             auto* nav = f.window()->findChild<MainNavigationViewModel*>(
                 QStringLiteral("main_navigation_view_model"));
             (void)QMetaObject::invokeMethod(nav, "start");
             return waitAndName(f, "announcement_overlay");
         }},
        {"quit_dialog",
         {.authenticated = true},
         [](ScreenFixture& f) {
             waitAndName(f, "main_navigation_screen");
             f.engine.set(VpnState::connected);
             f.app->closeRequested();
             waitAndName(f, "quit_prompt_confirm");
             f.waitForPopup(QStringLiteral("quit_prompt_dialog"));
             return QStringLiteral("quit_prompt_dialog");
         }},
        {"snack_bar",
         {.authenticated = true},
         [](ScreenFixture& f) {
             waitAndName(f, "main_navigation_screen");
             f.app->snackBar()->show(f.language->t(QStringLiteral("connect_failed_hint")), true);
             return waitAndName(f, "snack_bar");
         }},
        {"support_chat",
         {.locationChosen = true},
         [](ScreenFixture& f) { return showSupportChat(f, false, "support_close_action"); }},
        {"support_chat_closed",
         {.locationChosen = true},
         [](ScreenFixture& f) { return showSupportChat(f, true, "support_closed_banner"); }},
        {"support_close_dialog",
         {.locationChosen = true},
         [](ScreenFixture& f) {
             // Starts from the open conversation, which offers the close action that the dialog
             // asks to confirm.
             showSupportChat(f, false, "support_close_action");
             f.click(QStringLiteral("support_close_action"));
             waitAndName(f, "support_close_confirm_yes");
             f.waitForPopup(QStringLiteral("support_close_dialog"));
             return QStringLiteral("support_close_dialog");
         }},
        {"diagnostics",
         {.authenticated = true},
         [](ScreenFixture& f) {
             waitAndName(f, "main_navigation_screen");
             // This route has no leading slash, unlike /support and /privacy; the router knows it
             // in just this form.
             f.app->router()->push(QStringLiteral("diagnostics"));
             waitAndName(f, "diagnostics_log");
             return QStringLiteral("diagnostics_screen");
         }},
        {"account", {.authenticated = true}, accountTab, signedInAs("900000000001")},
        {"account_telegram", {.authenticated = true}, accountTab, signedInAs("123456789")},
        {"recovery_reissue",
         {.authenticated = true},
         [](ScreenFixture& f) {
             accountTab(f);
             f.click(QStringLiteral("account_recovery_code"));
             waitAndName(f, "recovery_reissue_confirm");
             f.waitForPopup(QStringLiteral("recovery_reissue_dialog"));
             return QStringLiteral("recovery_reissue_dialog");
         },
         signedInAs("123456789")},
        {"recovery_sheet",
         {.authenticated = true},
         [](ScreenFixture& f) {
             accountTab(f);
             f.click(QStringLiteral("account_recovery_code"));
             // Goes one step beyond recovery_reissue by confirming. Each test row gets its own
             // harness, so the reissue leaves no trace in later rows.
             f.click(waitAndName(f, "recovery_reissue_confirm"));
             waitAndName(f, "recovery_saved");
             f.waitForPopup(QStringLiteral("recovery_sheet"));
             return QStringLiteral("recovery_sheet");
         },
         signedInAs("123456789")},
        {"telegram_link_sheet",
         {.authenticated = true},
         [](ScreenFixture& f) {
             accountTab(f);
             f.click(QStringLiteral("account_telegram_link"));
             waitAndName(f, "telegram_link_claim");
             f.waitForPopup(QStringLiteral("telegram_link_sheet"));
             return QStringLiteral("telegram_link_sheet");
         },
         signedInAs("900000000001")},
        {"devices",
         {.authenticated = true},
         [](ScreenFixture& f) {
             accountTab(f);
             f.click(QStringLiteral("account_my_devices"));
             // Waits for a device row and not just for the page, so the picture is taken with the
             // list filled in.
             waitAndName(f, "device_row_2");
             return QStringLiteral("devices_screen");
         },
         signedInAs("123456789")},
    };
}

} // namespace

// QtTest calls initTestCase once before everything else and cleanup after each row, so what the
// first installs serves the whole run, while the engine harness lasts for a single row.
class ScreenshotsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        // The announcement a frame fetches once the screen below asks for it.
        MainNavigationViewModel::Backend backend;
        // Captures nothing and reads announce at each call, so one backend installed once can
        // answer differently from row to row and even within a row.
        backend.fetch = []() -> QCoro::Task<std::optional<Announcement>> {
            if (!announce)
                co_return std::nullopt;
            co_return Announcement{
                7, QStringLiteral("Scheduled maintenance"),
                QStringLiteral("Servers in Finland restart tonight between 02:00 and 02:30."),
                QStringLiteral("https://example.org/news")};
        };
        MainNavigationViewModel::setBackendForTests(backend);
    }

    void screens_data() {
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("language");
        // The leading colons are needed: inside the class, the plain name means the test method
        // and hides the function that builds the table.
        const QList<Screen> all = ::screens();
        // With 24 entries and four languages this gives 96 rows. Entry 0 in the first language
        // becomes the row "location ru", and the 24 rows of one language follow each other.
        for (const char* language : {"ru", "en", "zh", "fa"})
            for (int i = 0; i < all.size(); ++i)
                QTest::addRow("%s %s", all[i].name, language) << i << QString::fromLatin1(language);
    }
    void screens() {
        QFETCH(int, index);
        QFETCH(QString, language);
        const Screen screen = ::screens().at(index);
        ScreenFixture::Options options = screen.options;
        // Creates the application without its window, so the language can be set before any page
        // is built.
        options.loadWindow = false;
        if (screen.engine) {
            // The fixture receives a pointer to this engine, so the harness is created and
            // scripted first.
            harness = std::make_unique<EngineHarness>();
            screen.engine(*harness);
            options.vpn = &harness->engine();
            options.locationChosen = true;
        }
        ScreenFixture f(options);
        // An earlier announcement row leaves the flag set; without this reset its overlay would
        // cover the main screen of the rows that follow.
        announce = false;
        QVERIFY(f.language->setLanguage(language));
        f.open(options.size);
        try {
            screen.show(f);
        } catch (const std::exception& e) {
            // QFAIL also returns, so a screen that was not reached leaves no misleading picture.
            QFAIL(e.what());
        }
        // Saved and logged before the audit, so that a row failing on its texts still has a
        // picture to look at.
        const QString path = f.screenshot(QString::fromLatin1(screen.name));
        qInfo().noquote() << "screenshot" << path;
        const QStringList faults = f.auditTexts();
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join(QLatin1Char('\n'))));
    }
    // Runs once the test method has returned and its local fixture is gone, so the engine is
    // destroyed after the application that points to it. After a row without a harness this does
    // nothing.
    void cleanup() { harness.reset(); }

    // The audit itself: a missing glyph is found, a direction mark is not one.
    void glyphAudit() {
        QFont font(QStringLiteral("Noto Sans"));
        QCOMPARE(missingGlyphs(QStringLiteral("Сервер 1"), font), QString());
        // The marks U+200F and U+200E around the word are invisible and only steer direction, so a
        // font without a glyph for them is no fault.
        QCOMPARE(missingGlyphs(QStringLiteral("\u200fسرور\u200e"), font), QString());
        // Noto Sans has no Chinese glyphs of its own: the text passes because another installed
        // font supplies them, so the check covers font fallback and not the named family alone.
        QCOMPARE(missingGlyphs(QStringLiteral("服务器"), font), QString());
        // A private-use character that no installed font draws.
        QCOMPARE(missingGlyphs(QStringLiteral("a\uE000b"), font), QStringLiteral("\uE000"));
    }
};

TAVRIN_SCREEN_TEST_MAIN(ScreenshotsTest)
#include "test_screenshots.moc"
