// The sign-in field's filters and the first-run location store, without a window.

#include "services/preference_store.h"
#include "services/region_service.h"
#include "support/fake_engine.h"
#include "ui/controls/snack_bar.h"
#include "ui/screens/location_language_view_model.h"
#include "ui/screens/login_view_model.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

// Exercises the login field and sign-in calls of LoginViewModel, then the location and language
// choice made by LocationLanguageViewModel. Sign-in tests pair a temporary preference file with a
// fake engine whose result, failure key and gate are set before the call; the gate holds a login
// open until the test releases it. What the user would notice is read from the snack bar and from
// busy(), and what was asked of the engine from its ordered call list. Location tests need no
// engine: they select, confirm, and read the store and the done signal.
class SignInRulesTest : public QObject {
    Q_OBJECT

private slots:
    void filter_data() {
        QTest::addColumn<QString>("previous");
        QTest::addColumn<QString>("incoming");
        QTest::addColumn<QString>("shown");
        QTest::newRow("digits pass") << ""
                                     << "123456"
                                     << "123456";
        QTest::newRow("punctuation dropped") << ""
                                             << "ab-C 12!?"
                                             << "ab-C 12";
        // Four spaces shrink to one, while the tab and line break in the next row vanish without
        // leaving a space.
        QTest::newRow("space run becomes one") << ""
                                               << "alpha    beta"
                                               << "alpha beta";
        QTest::newRow("tab and line break deleted") << ""
                                                    << "12\t34\n56"
                                                    << "123456";
        QTest::newRow("cyrillic deleted") << "" << QStringLiteral("ab\u0436c") << "abc";
        // The filter doesn't trim: the leading pair shrinks to one space and the trailing one
        // stays. Trimming happens later, when the entry is measured or sent.
        QTest::newRow("edge spaces kept") << ""
                                          << "  12 "
                                          << " 12 ";
        QTest::newRow("long paste cut")
            << "" << QString(40, QLatin1Char('a')) << QString(32, QLatin1Char('a'));
        // 36 characters come in and 32 remain once the marks are dropped, which just fits the
        // limit.
        QTest::newRow("filter before limit")
            << "" << QString(32, QLatin1Char('b')) + QStringLiteral("!!!!") << QString(32, QLatin1Char('b'));
        // All of the old text is still there with one character added, so the edit is refused.
        // Cutting to 32 would instead show the x and lose the last c.
        QTest::newRow("full field takes no more")
            << QString(32, QLatin1Char('c')) << QStringLiteral("x") + QString(32, QLatin1Char('c'))
            << QString(32, QLatin1Char('c'));
        // The old text survives as 16 characters on each side of the insert, so this too is an
        // addition to a full field and is refused whole.
        QTest::newRow("full field takes no paste in the middle")
            << QString(32, QLatin1Char('c'))
            << QString(16, QLatin1Char('c')) + QStringLiteral("xyz") + QString(16, QLatin1Char('c'))
            << QString(32, QLatin1Char('c'));
        // Select-all and paste replaces the whole text: the paste is cut, not thrown away.
        QTest::newRow("paste over a full field is cut")
            << QString(32, QLatin1Char('c')) << QString(40, QLatin1Char('d'))
            << QString(32, QLatin1Char('d'));
        // Only 10 of the old characters remain, so this counts as a replacement: 10 + 30 = 40 is
        // cut to 32, which keeps 22 of the new ones.
        QTest::newRow("paste over part of a full field is cut")
            << QString(32, QLatin1Char('c')) << QString(10, QLatin1Char('c')) + QString(30, QLatin1Char('e'))
            << QString(10, QLatin1Char('c')) + QString(22, QLatin1Char('e'));
    }
    void filter() {
        QFETCH(QString, previous);
        QFETCH(QString, incoming);
        QFETCH(QString, shown);
        // The filter needs the previous text as well, because the same length of input is refused
        // when it adds to a full field and cut when it replaces part of one.
        QCOMPARE(LoginViewModel::filterEdit(previous, incoming), shown);
    }

    void fieldLookFollowsTrimmedLength() {
        QTemporaryDir dir;
        PreferenceStore store(dir.filePath("p.json"));
        LoginViewModel model(store);
        // This entry and the next both have 10 characters, but 8 and 9 after trimming. Only the
        // trimmed length explains the different results, and 9 is the first long one.
        model.edit(QStringLiteral(" 12345678 "));
        QVERIFY(!model.longEntry());
        model.edit(QStringLiteral(" 123456789"));
        QVERIFY(model.longEntry());
        model.edit(QStringLiteral(" 12345678"));
        QVERIFY(!model.longEntry());
    }

    void rememberedCode_data() {
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("snack");
        // A code that failed may be sent again at once; one that succeeded is not sent twice.
        QTest::newRow("failed code resent")
            << false << QStringList{"login 123456", "clearError", "login 123456", "clearError"}
            << "error_login_failed";
        QTest::newRow("succeeded code held back")
            << true << QStringList{"login 123456"} << "error_invalid_or_expired_code";
    }
    void rememberedCode() {
        QFETCH(bool, succeeds);
        QFETCH(QStringList, calls);
        QFETCH(QString, snack);
        QTemporaryDir dir;
        PreferenceStore store(dir.filePath("p.json"));
        FakeShellEngine engine;
        engine.loginResult = succeeds;
        engine.loginFailureKey = QStringLiteral("error_login_failed");
        AppSnackBar snackBar;
        LoginViewModel model(store);
        model.setEngine(&engine);
        model.setProperty("snackBar", QVariant::fromValue(&snackBar));
        model.enterCodeMode();
        // The trailing space passes the filter, yet the engine is expected to get 123456, so
        // submit must trim.
        model.edit(QStringLiteral("123456 "));
        model.submit();
        model.submit();
        // Runs the event loop and compares again until the lists match or the time is up, so an
        // answer that comes late is still seen.
        QTRY_COMPARE(engine.calls, calls);
        QCOMPARE(snackBar.text(), snack);
        QVERIFY(snackBar.isError());
        QVERIFY(!model.busy());
    }

    void emptyFieldSendsNothing() {
        QTemporaryDir dir;
        PreferenceStore store(dir.filePath("p.json"));
        FakeShellEngine engine;
        LoginViewModel model(store);
        model.setEngine(&engine);
        model.edit(QStringLiteral("    "));
        model.submit();
        // Gives a late call time to appear. A retrying compare would be no use here, as it would
        // accept the empty list on its first try.
        QTest::qWait(10);
        QVERIFY(engine.calls.isEmpty());
    }

    void failureWithoutKeyShowsGenericError() {
        QTemporaryDir dir;
        PreferenceStore store(dir.filePath("p.json"));
        FakeShellEngine engine;
        // loginFailureKey is left unset, so the model has to fall back to its own login_error
        // text.
        engine.loginResult = false;
        AppSnackBar snackBar;
        LoginViewModel model(store);
        model.setEngine(&engine);
        model.setProperty("snackBar", QVariant::fromValue(&snackBar));
        model.signInAnonymously();
        QTRY_COMPARE(snackBar.text(), QStringLiteral("login_error"));
        QCOMPARE(engine.calls, (QStringList{"loginAnonymously", "clearError"}));
    }

    void busyWhileRunningAndWhileEngineLoads() {
        QTemporaryDir dir;
        PreferenceStore store(dir.filePath("p.json"));
        FakeShellEngine engine;
        engine.loginGate.emplace();
        LoginViewModel model(store);
        model.setEngine(&engine);
        model.signInAnonymously();
        QVERIFY(model.busy());
        // Dropped because the first login is still held at the gate; the call list below therefore
        // has one entry.
        model.signInAnonymously();
        engine.loginGate->set();
        QTRY_VERIFY(!model.busy());
        QCOMPARE(engine.calls, QStringList{"loginAnonymously"});
        engine.loading = true;
        // The test sends the signal itself after setting the field. busy() is true for a login of
        // the model's own or for an engine that is loading, and here only the second applies.
        emit engine.changed();
        QVERIFY(model.busy());
    }

    void screenGoneDropsTheAnswer() {
        QTemporaryDir dir;
        PreferenceStore store(dir.filePath("p.json"));
        FakeShellEngine engine;
        engine.loginGate.emplace();
        engine.loginResult = false;
        AppSnackBar snackBar;
        auto model = std::make_unique<LoginViewModel>(store);
        model->setEngine(&engine);
        model->setProperty("snackBar", QVariant::fromValue(&snackBar));
        model->signInAnonymously();
        // The model must go while the login is still held; releasing the gate first would let the
        // answer arrive at a living model.
        model.reset();
        engine.loginGate->set();
        QTest::qWait(10);
        QVERIFY(!snackBar.isShown());
        // A failed login normally adds clearError, so its absence shows that the steps after the
        // answer did not run.
        QCOMPARE(engine.calls, QStringList{"loginAnonymously"});
    }

    void firstFrameShowsReasonOnceAndAsksConsentUntilAccepted() {
        QTemporaryDir dir;
        const QString path = dir.filePath("p.json");
        FakeShellEngine engine;
        engine.sessionEndedReason = QStringLiteral("session_device_revoked");
        AppSnackBar snackBar;
        {
            PreferenceStore store(path);
            LoginViewModel model(store);
            model.setEngine(&engine);
            model.setProperty("snackBar", QVariant::fromValue(&snackBar));
            model.firstFrameShown();
            QCOMPARE(snackBar.text(), QStringLiteral("session_device_revoked"));
            QVERIFY(model.consentOpen());
            model.acceptConsent();
            QVERIFY(!model.consentOpen());
        }
        // Without this the first message could still be on show, and the last check could not tell
        // it from a repeated one.
        snackBar.dismiss();
        PreferenceStore reopened(path);
        QCOMPARE(reopened.getBool(LoginViewModel::kConsentKey), std::optional<bool>(true));
        LoginViewModel again(reopened);
        again.setEngine(&engine);
        again.setProperty("snackBar", QVariant::fromValue(&snackBar));
        again.firstFrameShown();
        QVERIFY(!again.consentOpen());
        // Both models use the same engine and the test sets the reason once, so showing it the
        // first time must have used it up.
        QVERIFY(!snackBar.isShown());
    }

    void locationStore_data() {
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<bool>("killSwitch");
        QTest::newRow("russia") << "ru"
                                << "blocked_vpn" << false;
        QTest::newRow("norway") << "no"
                                << "kill_switch" << true;
        QTest::newRow("germany") << "de"
                                 << "kill_switch" << true;
    }
    void locationStore() {
        QFETCH(QString, code);
        QFETCH(QString, mode);
        QFETCH(bool, killSwitch);
        QTemporaryDir dir;
        PreferenceStore store(dir.filePath("p.json"));
        LocationLanguageViewModel model(store);
        QSignalSpy done(&model, &LocationLanguageViewModel::done);
        QVERIFY(!model.canContinue());
        // With nothing selected, confirm must neither signal done nor move the screen on.
        model.confirm();
        QCOMPARE(done.count(), 0);
        // A second selection replaces the first, so the stored code must be the later one.
        model.select(QStringLiteral("fi"));
        model.select(code);
        model.confirm();
        QCOMPARE(done.count(), 1);
        QCOMPARE(store.getString("selected_location_code"), std::optional<QString>(code));
        QCOMPARE(store.getString("routing_mode"), std::optional<QString>(mode));
        QCOMPARE(store.getBool("kill_switch_enabled"), std::optional<bool>(killSwitch));
        // Both kill switch keys must agree with the mode: true for kill_switch and false for
        // blocked_vpn.
        QCOMPARE(store.getBool("kill_switch"), std::optional<bool>(killSwitch));
        QVERIFY(store.getString(RegionService::kSplitAppsStateKey).has_value());
        // A second continue stores nothing: a mode set in between stays.
        store.setString("routing_mode", "standard");
        model.confirm();
        QCOMPARE(done.count(), 1);
        QCOMPARE(store.getString("routing_mode"), std::optional<QString>("standard"));
    }

    void locationKeepsSeededSplitApps() {
        QTemporaryDir dir;
        PreferenceStore store(dir.filePath("p.json"));
        // Seeded before the choice and compared as exact text afterwards, so even rewriting the
        // same settings in another layout would fail.
        store.setString(RegionService::kSplitAppsStateKey, "{\"mine\":{\"enabled\":false,\"custom\":true}}");
        LocationLanguageViewModel model(store);
        model.select(QStringLiteral("no"));
        model.confirm();
        QCOMPARE(store.getString(RegionService::kSplitAppsStateKey),
                 std::optional<QString>("{\"mine\":{\"enabled\":false,\"custom\":true}}"));
    }

    void locationStoreFailureKeepsTheChoice() {
        QTemporaryDir dir;
        // An ordinary file takes the place of the parent folder, so the preference file under it
        // can't be created.
        QFile blocker(dir.filePath("not_a_folder"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        PreferenceStore store(dir.filePath("not_a_folder/p.json"));
        LocationLanguageViewModel model(store);
        QSignalSpy done(&model, &LocationLanguageViewModel::done);
        model.select(QStringLiteral("no"));
        model.confirm();
        QCOMPARE(done.count(), 0);
        // After a failed write the model is no longer saving and still has its choice, so the user
        // can press continue again.
        QVERIFY(!model.saving());
        QCOMPARE(model.selectedCode(), QStringLiteral("no"));
        QVERIFY(model.canContinue());
    }

    void tilesInTableOrder() {
        QStringList codes;
        for (const QVariant& row : LocationLanguageViewModel::abroad())
            codes << row.toMap().value("code").toString();
        // The order is part of the check, so a new or moved country must be changed here too. ru
        // is not in this list.
        QCOMPARE(codes, QString("nl de fi fr gb us se ch pl lv ee tr ae jp sg ca es it at no").split(' '));
        QStringList languages;
        for (const QVariant& row : LocationLanguageViewModel::languages())
            languages << row.toMap().value("code").toString();
        QCOMPARE(languages, (QStringList{"ru", "en", "zh", "fa"}));
    }
};

QTEST_GUILESS_MAIN(SignInRulesTest)
#include "test_signin_rules.moc"
