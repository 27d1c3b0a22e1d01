// The sign-in screen in the real window against the provider stand-in: the one-time code and the
// recovery phrase typed into the field and sent with the button, each ending on the main navigation
// with the account the provider holds for it, and a wrong code answered on screen without leaving it.
// The engine runs over the real sign-in and profile services; only the tunnel runtime is a stand-in.

#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"
#include "support/account_engine.h"
#include "support/json_text.h"
#include "support/test_internet.h"

#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;

class SignInScreenTest : public QObject {
    Q_OBJECT

    std::unique_ptr<AccountBench> _bench;

    // The sign-in screen with the consent accepted and the field open, the entry typed in and sent.
    static void signInFromTheScreen(ScreenFixture& f, const QString& entry) {
        QVERIFY(f.waitFor(QStringLiteral("login_screen")));
        f.click(QStringLiteral("consent_accept"));
        // The modal dialog takes every click until its close transition is over.
        auto* consent = f.window()->findChild<QObject*>(QStringLiteral("consent_dialog"));
        QVERIFY(consent);
        QTRY_VERIFY(!consent->property("visible").toBool());
        f.click(QStringLiteral("login_have_code"));
        QQuickItem* field = f.waitFor(QStringLiteral("login_code_field"));
        QVERIFY(field);
        QTRY_VERIFY(field->hasActiveFocus());
        for (const QChar c : entry)
            QTest::keyClick(f.window(), c.toLatin1());
        QCOMPARE(field->property("text").toString(), entry);
        f.click(QStringLiteral("login_button"));
    }

private slots:
    void init() { TAVRIN_START_PROVIDER_STUB(_bench); }
    void cleanup() { _bench.reset(); }

    void entriesSignIn_data() {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("telegramId");
        QTest::newRow("one-time code") << "424242"
                                       << "/api/auth/verify-code"
                                       << "777";
        QTest::newRow("recovery phrase") << "amber river stone cloud lamp"
                                         << "/api/auth/recovery-login"
                                         << "901";
    }
    void entriesSignIn() {
        QFETCH(QString, entry);
        QFETCH(QString, path);
        QFETCH(QString, telegramId);
        _bench->stub->seed({{"codes", {{"424242", 777}}},
                            {"accounts",
                             {{{"telegram_id", 901},
                               {"anonymous", false},
                               {"recovery_phrase", "amber river stone cloud lamp"}}}}});
        VpnProvider& engine = _bench->newEngine();
        ScreenFixture f({.locationChosen = true, .vpn = &engine});
        signInFromTheScreen(f, entry);
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen"), 20000));
        QVERIFY(!f.find(QStringLiteral("login_screen")));
        QVERIFY(engine.user());
        QCOMPARE(engine.user()->telegramId(), telegramId);
        QCOMPARE(text(_bench->stub->lastRequest(path)["json"]["code"]), entry);
        QVERIFY(!f.app->snackBar()->isShown());
    }

    void wrongCodeStaysOnTheScreen() {
        VpnProvider& engine = _bench->newEngine();
        ScreenFixture f({.locationChosen = true, .vpn = &engine});
        signInFromTheScreen(f, QStringLiteral("000000"));
        QTRY_VERIFY_WITH_TIMEOUT(f.app->snackBar()->isShown(), 20000);
        QCOMPARE(f.app->snackBar()->text(), f.language->t(QStringLiteral("error_invalid_or_expired_code")));
        QVERIFY(f.app->snackBar()->isError());
        QVERIFY(f.find(QStringLiteral("login_screen")));
        QVERIFY(!f.find(QStringLiteral("main_navigation_screen")));
        QVERIFY(!engine.user());
        QTRY_VERIFY(f.find(QStringLiteral("login_button"))->isEnabled());
    }
};

TAVRIN_SCREEN_TEST_MAIN(SignInScreenTest)
#include "test_signin_screen.moc"
