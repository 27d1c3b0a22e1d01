// The first-run location screen and the sign-in screen in the real window, driven with real input.

#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"
#include "services/region_service.h"
#include "ui/screens/login_view_model.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlProperty>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

PreferenceStore& store() {
    return PreferenceStore::instance();
}

// QVERIFY returns from this helper only, so after a failure the calling test is marked failed but
// still runs its next lines.
void acceptConsent(ScreenFixture& f) {
    f.click(QStringLiteral("consent_accept"));
    // Its modal shade takes input until the close transition has ended.
    QVERIFY(f.waitForPopup(QStringLiteral("consent_dialog"), false));
}

} // namespace

// Each test builds its own ScreenFixture, waits for a screen by object name, then acts through the
// window. Results are read from three places: the items on screen, the PreferenceStore, and the
// list of calls that the fixture's engine records.
class SignInScreensTest : public QObject {
    Q_OBJECT

private slots:
    // Each row pairs a location with the settings that choosing it must store: "ru" gives routing
    // mode "blocked_vpn" with the kill switch off, "no" gives "kill_switch" with it on.
    void firstRun_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("killSwitch");
        QTest::newRow("russia") << "ru"
                                << "blocked_vpn" << false;
        QTest::newRow("norway") << "no"
                                << "kill_switch" << true;
    }
    // From the first start through the location screen and an anonymous sign-in to the home screen.
    void firstRun() {
        QFETCH(QString, code);
        QFETCH(QString, mode);
        QFETCH(bool, killSwitch);
        ScreenFixture f;
        QVERIFY(f.waitFor("location_language_screen"));
        QQuickItem* next = f.find("location_continue");
        // With no tile chosen there is nothing to continue with. The same item is polled again
        // after the tile click, so the test sees it change from disabled to enabled.
        QVERIFY(!next->isEnabled());
        QQuickItem* tile = f.find("location_tile_" + code);
        // A real mouse click lands only on what is in view, so the list is scrolled to the tile
        // first.
        f.scrollTo(QStringLiteral("location_list"), tile, 20);
        f.click(tile);
        QTRY_VERIFY(next->isEnabled());
        f.click(next);
        QVERIFY(f.waitFor("login_screen"));
        // Comparing with an optional tells a missing key from a stored value: a setting that was
        // never written fails here instead of passing as empty or false.
        QCOMPARE(store().getString(RegionService::kSelectedLocationKey), std::optional<QString>(code));
        QCOMPARE(store().getString("routing_mode"), std::optional<QString>(mode));
        QCOMPARE(store().getBool("kill_switch_enabled"), std::optional<bool>(killSwitch));
        // Only the presence of this key is checked, not its value.
        QVERIFY(store().getString(RegionService::kSplitAppsStateKey).has_value());

        acceptConsent(f);
        QCOMPARE(store().getBool(LoginViewModel::kConsentKey), std::optional<bool>(true));
        f.click(QStringLiteral("login_anon_button"));
        QVERIFY(f.waitFor("main_navigation_screen"));
        // "/home" must be the only route left, so that going back cannot return to the sign-in or
        // location screen.
        QCOMPARE(f.app->router()->routes(), QStringList{"/home"});
        QVERIFY(f.engine.calls.contains("loginAnonymously"));
    }

    // Persian mirrors the screen at once and keeps the chosen tile.
    void persianRightToLeft() {
        ScreenFixture f;
        QVERIFY(f.waitFor("location_language_screen"));
        f.click(QStringLiteral("location_tile_ru"));
        // True when the mark's left edge lies right of the tile's centre, both in scene
        // coordinates. Both items are looked up on each call, so no pointer is held across the
        // language change.
        auto markSide = [&] {
            QQuickItem* tile = f.find("location_tile_ru");
            QQuickItem* mark = f.find("location_tile_ru_mark");
            return mark->mapToScene(QPointF(0, 0)).x() > tile->mapToScene(QPointF(tile->width() / 2, 0)).x();
        };
        QVERIFY(markSide());
        f.click(QStringLiteral("language_chip_fa"));
        // The language flag and the layout are awaited separately, as the items may move only
        // after the flag has changed.
        QTRY_VERIFY(f.app->language()->isRtl());
        QTRY_VERIFY(!markSide());
        QCOMPARE(store().getString("app_language"), std::optional<QString>("fa"));
        QVERIFY(f.find("location_continue")->isEnabled());
        // The language is stored as soon as its chip is clicked, but the location only with the
        // continue button, which this test never presses.
        QVERIFY(!store().contains(RegionService::kSelectedLocationKey));
    }

    // failureKey is what the engine reports, snackKey is the message the user must see. They
    // differ in one row: a refused code without a key falls back to "login_error".
    void signInOutcomes_data() {
        QTest::addColumn<bool>("withCode");
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QString>("failureKey");
        QTest::addColumn<QString>("snackKey");
        QTest::newRow("code signs in") << true << true << ""
                                       << "";
        QTest::newRow("code refused") << true << false << "error_invalid_or_expired_code"
                                      << "error_invalid_or_expired_code";
        QTest::newRow("code, no key") << true << false << ""
                                      << "login_error";
        QTest::newRow("anonymous signs in") << false << true << ""
                                            << "";
        QTest::newRow("anonymous refused") << false << false << "error_login_failed"
                                           << "error_login_failed";
    }
    void signInOutcomes() {
        QFETCH(bool, withCode);
        QFETCH(bool, succeeds);
        QFETCH(QString, failureKey);
        QFETCH(QString, snackKey);
        ScreenFixture f({.locationChosen = true});
        f.engine.loginResult = succeeds;
        // Rows without a key leave the engine's failure key as the fixture set it up.
        if (!failureKey.isEmpty())
            f.engine.loginFailureKey = failureKey;
        // The gate holds back the engine's answer until set() is called below. It must be in place
        // before the sign-in starts, or the busy state could be over before it is checked.
        f.engine.loginGate.emplace();
        QVERIFY(f.waitFor("login_screen"));
        acceptConsent(f);
        QString expectedCall = QStringLiteral("loginAnonymously");
        if (withCode) {
            f.click(QStringLiteral("login_have_code"));
            QVERIFY(f.waitFor("login_code_field"));
            // The field refuses "!" but keeps the space, so these eight keystrokes leave the seven
            // characters "12 3456", and the engine receives them with the space.
            for (char c : QByteArrayLiteral("12 34!56"))
                QTest::keyClick(f.window(), c);
            QCOMPARE(f.find("login_code_field")->property("text").toString(), QStringLiteral("12 3456"));
            QTest::keyClick(f.window(), Qt::Key_Return);
            expectedCall = QStringLiteral("login 12 3456");
        } else {
            f.click(QStringLiteral("login_anon_button"));
        }
        // Busy until the engine answers: the controls are disabled and the code button spins.
        QTRY_VERIFY(!f.find("login_anon_button")->isEnabled());
        if (withCode)
            QVERIFY(f.find("login_progress"));
        f.engine.loginGate->set();
        if (succeeds) {
            QVERIFY(f.waitFor("main_navigation_screen"));
            QVERIFY(!f.app->snackBar()->isShown());
        } else {
            QTRY_VERIFY(f.app->snackBar()->isShown());
            QCOMPARE(f.app->snackBar()->text(), f.language->t(snackKey));
            QVERIFY(f.app->snackBar()->isError());
            QTRY_VERIFY(f.find("login_anon_button")->isEnabled());
            QVERIFY(f.engine.calls.contains("clearError"));
            QCOMPARE(f.app->router()->topName(), f.app->router()->routes().last());
            QVERIFY(f.find("login_screen"));
        }
        // Counts exact matches over the whole run, so a second request from the same click or
        // Return would fail.
        QCOMPARE(f.engine.calls.count(expectedCall), 1);
    }

    // Real keys in the code field: a refused keystroke leaves the text and the caret where they were,
    // also in a full field; select-all and a longer paste over a full field keep the paste's first 32
    // characters.
    void codeFieldEdits() {
        ScreenFixture f({.locationChosen = true});
        QVERIFY(f.waitFor("login_screen"));
        acceptConsent(f);
        f.click(QStringLiteral("login_have_code"));
        QQuickItem* field = f.waitFor("login_code_field");
        QVERIFY(field);
        auto text = [&] { return field->property("text").toString(); };
        auto caret = [&] { return field->property("cursorPosition").toInt(); };
        auto type = [&](const QByteArray& keys) {
            for (char c : keys)
                QTest::keyClick(f.window(), c);
        };
        type("abcd");
        // From the end of "abcd" the caret goes from 4 to 2. The refused "!" leaves it there, and
        // "X" then lands between "b" and "c" and moves it to 3.
        QTest::keyClick(f.window(), Qt::Key_Left);
        QTest::keyClick(f.window(), Qt::Key_Left);
        QTest::keyClick(f.window(), '!');
        QCOMPARE(text(), QStringLiteral("abcd"));
        QCOMPARE(caret(), 2);
        QTest::keyClick(f.window(), 'X');
        QCOMPARE(text(), QStringLiteral("abXcd"));
        QCOMPARE(caret(), 3);

        const QString full(32, QLatin1Char('7'));
        // The first typed 7 replaces the selected "abXcd", and the other 31 fill the field to its
        // limit of 32.
        QTest::keyClick(f.window(), Qt::Key_A, Qt::ControlModifier);
        type(full.toLatin1());
        QCOMPARE(text(), full);
        QTest::keyClick(f.window(), Qt::Key_Home);
        QTest::keyClick(f.window(), Qt::Key_Right);
        // A "1" among sevens would show even if the field made room by dropping its last
        // character. The caret must stay at 1, not move to 2.
        QTest::keyClick(f.window(), '1');
        QCOMPARE(text(), full);
        QCOMPARE(caret(), 1);

        // 38 characters, so the field must end up with "alpha bravo charlie delta echo f".
        const QString pasted = QStringLiteral("alpha bravo charlie delta echo foxtrot");
        QGuiApplication::clipboard()->setText(pasted);
        QTest::keyClick(f.window(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(f.window(), Qt::Key_V, Qt::ControlModifier);
        QTRY_COMPARE(text(), pasted.left(32));
    }

    // The privacy page's text scrolls a page per arrow key; at either end the key goes on to the
    // surrounding controls (the view does not take it).
    void privacyKeyScrolling() {
        ScreenFixture f({.locationChosen = true, .size = {826, 476}});
        QVERIFY(f.waitFor("login_screen"));
        acceptConsent(f);
        f.app->router()->push(QStringLiteral("/privacy"));
        QVERIFY(f.waitFor("privacy_screen"));
        // An empty result means the scrolling behaved; otherwise the text becomes the failure
        // message.
        const QString fault = pageScrollingFault(f.window(), QStringLiteral("privacy_body"));
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    // An engine request that the screen did not start still disables the card.
    void engineLoadingDisablesControls() {
        ScreenFixture f({.locationChosen = true});
        QVERIFY(f.waitFor("login_screen"));
        acceptConsent(f);
        // Setting the flag alone tells the screen nothing; the changed() signal makes it look at
        // the engine again.
        f.engine.loading = true;
        emit f.engine.changed();
        QTRY_VERIFY(!f.find("login_anon_button")->isEnabled());
        QVERIFY(!f.find("login_have_code")->isEnabled());
        f.engine.loading = false;
        emit f.engine.changed();
        QTRY_VERIFY(f.find("login_anon_button")->isEnabled());
    }

    // The session-ended reason under the consent dialog; the policy link steps over the dialog and
    // back; the dialog ignores Escape.
    void consentAndSessionEnded() {
        // The window is loaded only by open(), so the ended session is already in the engine when
        // the sign-in screen first appears.
        ScreenFixture f({.locationChosen = true, .loadWindow = false});
        f.engine.sessionEndedReason = QStringLiteral("session_expired");
        f.open();
        QVERIFY(f.waitFor("consent_accept"));
        QTRY_COMPARE(f.app->snackBar()->text(), f.language->t("session_expired"));
        QTest::keyClick(f.window(), Qt::Key_Escape);
        // A closing dialog would take a moment to go, so an immediate check could pass even if
        // Escape had worked.
        QTest::qWait(100);
        QVERIFY(f.find("consent_accept"));
        f.click(QStringLiteral("consent_policy"));
        QVERIFY(f.waitFor("privacy_screen"));
        QTRY_VERIFY(!f.find("consent_accept"));
        f.click(QStringLiteral("privacy_back"));
        QVERIFY(f.waitFor("consent_accept"));
        // Opening the policy and coming back must not count as consent.
        QVERIFY(!store().contains(LoginViewModel::kConsentKey));
        acceptConsent(f);
        QCOMPARE(store().getBool(LoginViewModel::kConsentKey), std::optional<bool>(true));
        QVERIFY(!f.engine.sessionEndedReason.has_value());
    }
};

// The .moc include below is needed because the Q_OBJECT class is defined in a .cpp file; without
// it the class's meta-object code would be missing at link time.
TAVRIN_SCREEN_TEST_MAIN(SignInScreensTest)
#include "test_signin_screens.moc"
