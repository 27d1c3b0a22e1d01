// The routes, the entry gate's first screen and the sign-in redirect, in the real window.

#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"

#include <QPointer>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

// Checks which page the window shows as sessions are restored, begun and ended. Most tests build a
// ScreenFixture whose options fix the sign-in state and the answers of the two restores, act on
// the fake engine or the router, then wait for a screen by its objectName and compare the route
// stack. A stack of just "/" means the entry gate changed its content in place; "/login" means the
// redirect replaced the stack. Whatever must be in place before the gate starts is set up with
// loadWindow off and followed by open().
class ShellRoutesTest : public QObject {
    Q_OBJECT

private slots:
    // An empty file stands for a route that has no page. The diagnostics route is matched without
    // a leading slash.
    void pages_data() {
        QTest::addColumn<QString>("route");
        QTest::addColumn<QString>("file");
        QTest::newRow("entry") << "/"
                               << "screens/AppEntry.qml";
        QTest::newRow("login") << "/login"
                               << "screens/LoginScreen.qml";
        QTest::newRow("home") << "/home"
                              << "screens/MainNavigationScreen.qml";
        QTest::newRow("support chat") << "/support"
                                      << "screens/SupportChatScreen.qml";
        QTest::newRow("diagnostics") << "diagnostics"
                                     << "screens/DiagnosticsScreen.qml";
        QTest::newRow("unknown") << "/nowhere"
                                 << "";
    }
    void pages() {
        QFETCH(QString, route);
        QFETCH(QString, file);
        const QUrl page = AppRouter::pageFor(route);
        // The only check for an unknown route: the prefix joined to an empty file name would be a
        // valid address and never equal the empty one expected.
        QCOMPARE(page.isEmpty(), file.isEmpty());
        if (!file.isEmpty())
            QCOMPARE(page, QUrl(QStringLiteral("qrc:/qt/qml/Tavrin/Ui/") + file));
    }

    // The two login columns are the answers the fake engine gives to the restores, and restores
    // lists the calls expected, in order. A user already signed in needs none.
    void firstScreen_data() {
        QTest::addColumn<bool>("authenticated");
        QTest::addColumn<bool>("locationChosen");
        QTest::addColumn<bool>("cachedLogin");
        QTest::addColumn<bool>("onlineLogin");
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QStringList>("restores");
        const QStringList none;
        const QStringList cached{"tryCachedAutoLogin"};
        const QStringList both{"tryCachedAutoLogin", "tryAutoLogin"};
        // A cached start also runs the online restore afterwards, without waiting for it.
        QTest::newRow("signed in, no location")
            << true << false << false << false << "main_navigation_screen" << none;
        QTest::newRow("signed in, location")
            << true << true << false << false << "main_navigation_screen" << none;
        // Both restores are refused here, the cached one first and then the online one, and only
        // then does the missing location decide between the location screen and sign-in.
        QTest::newRow("first run") << false << false << false << false << "location_language_screen" << both;
        QTest::newRow("signed out, location") << false << true << false << false << "login_screen" << both;
        QTest::newRow("cached session") << false << true << true << true << "main_navigation_screen" << both;
        // The cached restore is refused and the online one succeeds, so the main screen depends on
        // the second answer. In the cached session row above, the first answer is enough.
        QTest::newRow("online session") << false << true << false << true << "main_navigation_screen" << both;
        QTest::newRow("restored without location")
            << false << false << false << true << "main_navigation_screen" << both;
    }
    void firstScreen() {
        QFETCH(bool, authenticated);
        QFETCH(bool, locationChosen);
        QFETCH(bool, cachedLogin);
        QFETCH(bool, onlineLogin);
        QFETCH(QString, screen);
        QFETCH(QStringList, restores);
        ScreenFixture f({.authenticated = authenticated,
                         .locationChosen = locationChosen,
                         .cachedLogin = cachedLogin,
                         .onlineLogin = onlineLogin});
        QVERIFY(f.waitFor(screen));
        // Retried because after a cached start the online restore may still be on its way when the
        // main screen is up. The comparison covers the whole list, so a repeated or additional
        // engine call fails it too.
        QTRY_COMPARE(f.engine.calls, restores);
        // Whatever the first screen is, the gate shows it inside its own page, so nothing has been
        // pushed.
        QCOMPARE(f.app->router()->routes(), QStringList{"/"});
    }

    void loadingUntilTheRestoreAnswers() {
        ScreenFixture::Options options;
        options.locationChosen = true;
        options.cachedLogin = true;
        options.onlineLogin = true;
        options.loadWindow = false;
        ScreenFixture f(options);
        OneShotEvent cached;
        // Holds back the answer of the cached restore until set() is called. It must be assigned
        // before open(), which starts the gate.
        f.engine.cachedLoginGate = cached;
        f.open();
        QVERIFY(f.waitFor(QStringLiteral("entry_loading")));
        // Gives a gate that did not wait the time to show the main screen, so that the check for
        // its absence means something.
        QTest::qWait(100);
        QVERIFY(!f.find(QStringLiteral("main_navigation_screen")));
        cached.set();
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        QVERIFY(!f.find(QStringLiteral("entry_loading")));
    }

    // The gate starts once the window that shows it has drawn its first frame: a window made but not
    // yet shown restores nothing.
    void gateStartsAfterTheFirstFrame() {
        ScreenFixture f(
            {.locationChosen = true, .cachedLogin = true, .onlineLogin = true, .loadWindow = false});
        // Builds and loads the view by hand, because open() would also show the window.
        f.view = std::make_unique<ShellView>(*f.app);
        QVERIFY(f.view->load());
        QVERIFY(f.app->entryGate());
        // Long enough for a gate started by loading alone to have called the engine; the calls
        // must still be empty afterwards.
        QTest::qWait(200);
        QVERIFY(f.engine.calls.isEmpty());
        int frames = 0;
        // The signal can come from the render thread. With the window as context object the lambda
        // runs in the window's own thread, so a plain int will do.
        QObject::connect(f.window(), &QQuickWindow::frameSwapped, f.window(), [&frames] { ++frames; });
        f.window()->show();
        // Retried while the first frame is drawn. The order matters: the cached restore comes
        // before the online one.
        QTRY_COMPARE(f.engine.calls,
                     QStringList{QStringLiteral("tryCachedAutoLogin")} << QStringLiteral("tryAutoLogin"));
        QVERIFY(frames > 0);
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
    }

    // The gate tells its page of a change only when what the page shows changes, however often the
    // engine notifies; a gate whose page has left the navigator builds nothing any more.
    void gateNotifiesOnlyChangesAndStopsWhenRemoved() {
        ScreenFixture f;
        QVERIFY(f.waitFor(QStringLiteral("location_language_screen")));
        // A QPointer turns null when the gate is deleted, so the checks further down accept either
        // a deleted gate or an inactive one.
        QPointer<AppEntryGate> gate = f.app->entryGate();
        QVERIFY(gate);
        QSignalSpy changes(gate.data(), &AppEntryGate::pageChanged);
        // Five bare notifications and a tunnel state change leave the shown page as it was, so the
        // spy must still count zero.
        for (int i = 0; i < 5; ++i)
            emit f.engine.changed();
        f.engine.set(VpnState::connecting);
        QCOMPARE(changes.size(), 0);
        // Signed in elsewhere (the restore had failed): the gate turns from the location screen to
        // sign-in, which then leads on.
        f.engine.setAuthenticated(true);
        // Compared without retrying, so the signal has to be emitted within setAuthenticated
        // itself, and just once.
        QCOMPARE(changes.size(), 1);
        QCOMPARE(gate->page(), AppEntryGate::Page::Login);
        QVERIFY(f.waitFor(QStringLiteral("login_screen")));

        // The sign-in screen replaces the stack: the gate goes with its page.
        f.app->router()->pushAndRemoveAll(QStringLiteral("/home"));
        f.engine.setAuthenticated(true);
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        // Retried because the gate may outlive the stack replacement for a moment, until its page
        // is really gone.
        QTRY_VERIFY(!gate || !gate->isActive());
        QVERIFY(!f.app->entryGate());
        // A live gate would react to this sign-out; one whose page has been removed must stay
        // inactive.
        f.engine.setAuthenticated(false);
        QTest::qWait(100);
        QVERIFY(!gate || !gate->isActive());
    }

    void cachedStartRefusedOnlineTurnsToSignIn() {
        ScreenFixture::Options options;
        options.locationChosen = true;
        options.cachedLogin = true;
        options.onlineLogin = false;
        options.loadWindow = false;
        ScreenFixture f(options);
        OneShotEvent online;
        // Holds back the online answer so the main screen of the cached start can be seen first.
        // Otherwise the refusal could turn the gate to sign-in before the wait looks for it.
        f.engine.onlineLoginGate = online;
        f.open();
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        online.set();
        QVERIFY(f.waitFor(QStringLiteral("login_screen")));
        // The gate itself turned from main to sign-in, so the route stack has not changed.
        QCOMPARE(f.app->router()->routes(), QStringList{"/"});
    }

    void locationScreenLeadsToSignIn() {
        // The default options mean signed out with no location, which is the state in which the
        // gate opens on the location screen.
        ScreenFixture f;
        f.click(QStringLiteral("location_tile_ru"));
        f.click(QStringLiteral("location_continue"));
        QVERIFY(f.waitFor(QStringLiteral("login_screen")));
    }

    void autoConnect_data() {
        // A QVariant tells three cases apart: an invalid one means that nothing is written to the
        // store, which a bool could not express.
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<bool>("cached");
        QTest::addColumn<int>("connects");
        QTest::newRow("absent") << QVariant() << false << 0;
        QTest::newRow("false") << QVariant(false) << false << 0;
        QTest::newRow("true") << QVariant(true) << false << 1;
        QTest::newRow("true, cached start") << QVariant(true) << true << 1;
    }
    void autoConnect() {
        QFETCH(QVariant, stored);
        QFETCH(bool, cached);
        QFETCH(int, connects);
        ScreenFixture::Options options;
        options.locationChosen = true;
        // Each row takes one of two ways in: already signed in, or signed out with both restores
        // succeeding. Both must lead to the same automatic connect.
        options.authenticated = !cached;
        options.cachedLogin = cached;
        options.onlineLogin = cached;
        options.loadWindow = false;
        ScreenFixture f(options);
        if (stored.isValid())
            PreferenceStore::instance().setBool(QLatin1String(TavrinApp::kAutoConnectKey), stored.toBool());
        // Opened only after the preference is stored, because the start reads it to decide whether
        // to connect.
        f.open();
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        // Leaves time for an unwanted connect in the rows that expect none, and for a second one
        // in the rows that expect exactly one.
        QTest::qWait(100);
        // The automatic connect is the one that waits for the start's profile load.
        QCOMPARE(f.engine.calls.count(QStringLiteral("connectAtStart")), connects);
        QVERIFY(!f.engine.calls.contains(QStringLiteral("connect")));
    }

    void sessionEndOnMainReplacesTheStackOnce() {
        ScreenFixture f({.authenticated = true});
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        f.app->router()->pushAndRemoveAll(QStringLiteral("/home"));
        // Created after the stack was set to /home, so that replacement is not counted.
        QSignalSpy replaced(f.app->router(), &AppRouter::replacedAll);
        // The session ends twice with a state change in between, yet the stack may be replaced
        // only once: a second replacement would build the sign-in page again.
        f.engine.endSession();
        f.engine.set(VpnState::disconnected);
        f.engine.endSession();
        QVERIFY(f.waitFor(QStringLiteral("login_screen")));
        QTest::qWait(50);
        QCOMPARE(replaced.count(), 1);
        QCOMPARE(f.app->router()->routes(), QStringList{"/login"});
    }

    void signOutOnTheGateShowingSignInDoesNotNavigate_data() {
        QTest::addColumn<bool>("locationChosen");
        QTest::addColumn<QStringList>("routes");
        // With a location the gate turns to sign-in itself; without one it shows the location screen,
        // so the redirect pushes the sign-in route.
        QTest::newRow("location chosen") << true << QStringList{"/"};
        QTest::newRow("no location") << false << QStringList{"/login"};
    }
    void signOutOnTheGateShowingSignInDoesNotNavigate() {
        QFETCH(bool, locationChosen);
        QFETCH(QStringList, routes);
        ScreenFixture f({.authenticated = true, .locationChosen = locationChosen});
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        f.engine.endSession();
        // Retried because the redirect may follow the end of the session with a delay. In the row
        // with a location the stack is right from the start, so the wait for the sign-in screen is
        // what shows that the gate turned.
        QTRY_COMPARE(f.app->router()->routes(), routes);
        QVERIFY(f.waitFor(QStringLiteral("login_screen")));
    }

    void signOutFromHomeGoesToSignIn() {
        ScreenFixture f({.authenticated = true, .locationChosen = true});
        // Replacing the stack removes the gate, so only the redirect can lead to sign-in here, and
        // it does so by changing the route.
        f.app->router()->pushAndRemoveAll(QStringLiteral("/home"));
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        f.engine.setAuthenticated(false);
        QTRY_COMPARE(f.app->router()->routes(), QStringList{"/login"});
        QVERIFY(f.waitFor(QStringLiteral("login_screen")));
    }

    void signedInUserOnSignInIsNotRedirected() {
        ScreenFixture f({.authenticated = false, .locationChosen = true});
        QVERIFY(f.waitFor(QStringLiteral("login_screen")));
        f.engine.epoch = 3;
        f.engine.setAuthenticated(true);
        // Gives a redirect set off by the sign-in time to act before the stack is found unchanged.
        QTest::qWait(50);
        QCOMPARE(f.app->router()->routes(), QStringList{"/"});
    }

    void pushAndPop() {
        ScreenFixture f({.authenticated = true});
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        f.app->router()->push(QStringLiteral("/support"));
        QVERIFY(f.waitFor(QStringLiteral("support_chat_screen")));
        f.app->router()->pop();
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        // The stack is down to its root by now, and popping must leave that in place: an empty
        // stack would leave the window without a page.
        f.app->router()->pop();
        QCOMPARE(f.app->router()->routes(), QStringList{"/"});
    }

    void lifecycleLines_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("terminating");
        QTest::addColumn<QString>("line");
        QTest::newRow("active") << int(Qt::ApplicationActive) << false
                                << QStringLiteral("app -> активен (vpn=connected)");
        QTest::newRow("suspended") << int(Qt::ApplicationSuspended) << false
                                   << QStringLiteral("app -> фон (vpn=connected)");
        // The state is hidden, which gives no line by itself, as the last row shows; the
        // terminating flag is what produces this one.
        QTest::newRow("terminating") << int(Qt::ApplicationHidden) << true
                                     << QStringLiteral("app -> завершение (vpn=connected)");
        // An empty string means that the change is not reported: becoming inactive or hidden gives
        // no line unless the application is ending.
        QTest::newRow("inactive") << int(Qt::ApplicationInactive) << false << QString();
        QTest::newRow("hidden") << int(Qt::ApplicationHidden) << false << QString();
    }
    void lifecycleLines() {
        QFETCH(int, state);
        QFETCH(bool, terminating);
        QFETCH(QString, line);
        // Called on the class with plain values, so this test needs neither a window nor an
        // engine.
        QCOMPARE(
            TavrinApp::lifecycleLine(Qt::ApplicationState(state), terminating, QStringLiteral("connected")),
            line);
    }
};

TAVRIN_SCREEN_TEST_MAIN(ShellRoutesTest)
#include "test_shell_routes.moc"
