// Closing the window with a tunnel up: the quit dialog's choices, the stored wish not to be asked, and
// the closes that need no dialog.

#include "runtime/windows_exit_hook.h"
#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

bool suppressedStored() {
    return PreferenceStore::instance().getBool(QLatin1String(QuitPromptPreference::kKey)).value_or(false);
}

// The window's own close, as the platform asks it.
void closeWindow(ScreenFixture& f) {
    QMetaObject::invokeMethod(f.window(), "close", Qt::QueuedConnection);
}

} // namespace

class QuitDialogTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ScreenFixture> connectedWithDialog() {
        auto f = std::make_unique<ScreenFixture>(ScreenFixture::Options{.authenticated = true});
        if (!f->waitFor(QStringLiteral("main_navigation_screen")))
            throw std::runtime_error("main screen not shown");
        f->engine.set(VpnState::connected);
        closeWindow(*f);
        if (!f->waitFor(QStringLiteral("quit_prompt_confirm")) ||
            !f->waitForPopup(QStringLiteral("quit_prompt_dialog")))
            throw std::runtime_error("dialog not shown");
        return f;
    }

private slots:
    // A message raised while the dialog is open is shown above the dialog's scrim, not dimmed by it,
    // and a tap through it reaches the scrim (which keeps the dialog open) rather than the bar.
    void snackBarAboveTheDialog() {
        auto f = connectedWithDialog();
        f->app->snackBar()->show(f->language->t(QStringLiteral("connect_failed_hint")), true);
        QQuickItem* bar = f->waitFor(QStringLiteral("snack_bar"));
        QVERIFY(bar);
        const QPoint at = bar->mapToScene(QPointF(bar->width() - 12, bar->height() / 2)).toPoint();
        QVERIFY(f->snackBarOnTopAt(at));
        QTest::mouseClick(f->window(), Qt::LeftButton, {}, at);
        QTest::qWait(100);
        QVERIFY(f->find(QStringLiteral("quit_prompt_confirm")));
    }

    // A dialog opened after the message stands above it: its scrim dims the bar. The message lasts
    // 3 s and must be there on both sides of the look; a loaded machine can outlast it, and then the
    // look tells nothing, so it is tried again (a few times at most).
    void dialogOpenedAfterTheBarStandsAboveIt() {
        QString inconclusive;
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto f = std::make_unique<ScreenFixture>(ScreenFixture::Options{.authenticated = true});
            QVERIFY(f->waitFor(QStringLiteral("main_navigation_screen")));
            f->engine.set(VpnState::connected);
            f->app->snackBar()->show(f->language->t(QStringLiteral("connect_failed_hint")), true);
            QQuickItem* bar = f->waitFor(QStringLiteral("snack_bar"));
            QVERIFY(bar);
            const QPoint at = bar->mapToScene(QPointF(bar->width() - 12, bar->height() / 2)).toPoint();
            closeWindow(*f);
            QVERIFY(f->waitForPopup(QStringLiteral("quit_prompt_dialog")));
            if (!f->app->snackBar()->isShown()) {
                inconclusive = QStringLiteral("the message went before the dialog was open");
                continue;
            }
            const bool dimmed = !f->snackBarOnTopAt(at);
            if (!f->app->snackBar()->isShown()) {
                inconclusive = QStringLiteral("the message went while the window was read");
                continue;
            }
            QVERIFY(dimmed);
            return;
        }
        QFAIL(qPrintable(inconclusive + QStringLiteral(", in every attempt")));
    }

    void choices_data() {
        QTest::addColumn<QStringList>("clicks");
        QTest::addColumn<bool>("quits");
        QTest::addColumn<bool>("stored");
        QTest::newRow("stay") << QStringList{"quit_prompt_stay"} << false << false;
        QTest::newRow("confirm") << QStringList{"quit_prompt_confirm"} << true << false;
        QTest::newRow("tick, confirm")
            << QStringList{"quit_prompt_remember_box", "quit_prompt_confirm"} << true << true;
        QTest::newRow("tick, stay") << QStringList{"quit_prompt_remember_box", "quit_prompt_stay"} << false
                                    << false;
        QTest::newRow("label, confirm")
            << QStringList{"quit_prompt_remember_label", "quit_prompt_confirm"} << true << true;
        QTest::newRow("label twice, confirm")
            << QStringList{"quit_prompt_remember_label", "quit_prompt_remember_label", "quit_prompt_confirm"}
            << true << false;
    }
    void choices() {
        QFETCH(QStringList, clicks);
        QFETCH(bool, quits);
        QFETCH(bool, stored);
        auto f = connectedWithDialog();
        for (const QString& name : clicks)
            f->click(name);
        QTRY_VERIFY(!f->app->quitPrompt()->isOpen());
        QTRY_COMPARE(f->quitCalls, quits ? 1 : 0);
        QCOMPARE(f->engine.calls.contains(QStringLiteral("prepareForExit")), quits);
        QCOMPARE(suppressedStored(), stored);
        QVERIFY(f->window()->isVisible() || quits);
        if (!quits) {
            // The next close asks again, with the box cleared.
            QVERIFY(!f->app->quitPrompt()->remember());
            closeWindow(*f);
            QVERIFY(f->waitFor(QStringLiteral("quit_prompt_confirm")));
        }
    }

    void escapeWithTheBoxTickedStays() {
        auto f = connectedWithDialog();
        f->click(QStringLiteral("quit_prompt_remember_box"));
        QVERIFY(f->app->quitPrompt()->remember());
        QTest::keyClick(f->window(), Qt::Key_Escape);
        QTRY_VERIFY(!f->app->quitPrompt()->isOpen());
        QTest::qWait(100);
        QCOMPARE(f->quitCalls, 0);
        QVERIFY(!suppressedStored());
    }

    void tapBesideDoesNotClose() {
        auto f = connectedWithDialog();
        QTest::mouseClick(f->window(), Qt::LeftButton, {}, QPoint(10, 10));
        QTest::qWait(300);
        QVERIFY(f->app->quitPrompt()->isOpen());
        QVERIFY(f->find(QStringLiteral("quit_prompt_confirm")));
    }

    void closesWithoutDialog_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<bool>("suppressed");
        QTest::newRow("no tunnel") << int(VpnState::disconnected) << false;
        QTest::newRow("failed tunnel") << int(VpnState::error) << false;
        QTest::newRow("asked not to") << int(VpnState::connected) << true;
    }
    void closesWithoutDialog() {
        QFETCH(int, state);
        QFETCH(bool, suppressed);
        ScreenFixture f({.authenticated = true});
        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        if (suppressed)
            PreferenceStore::instance().setBool(QLatin1String(QuitPromptPreference::kKey), true);
        f.engine.set(VpnState(state));
        closeWindow(f);
        QTRY_COMPARE(f.quitCalls, 1);
        QVERIFY(!f.app->quitPrompt()->isOpen());
        QVERIFY(f.engine.calls.contains(QStringLiteral("prepareForExit")));
        // Once the exit is approved, the close goes through.
        QVERIFY(f.app->closeRequested());
    }

    // Without a dialog to show (no window), the close counts as confirmed and stores nothing.
    void noDialogQuitsWithoutRemembering() {
        ScreenFixture f({.authenticated = true, .loadWindow = false});
        f.engine.set(VpnState::connected);
        QVERIFY(!f.app->closeRequested());
        QTRY_COMPARE(f.quitCalls, 1);
        QVERIFY(f.engine.calls.contains(QStringLiteral("prepareForExit")));
        QVERIFY(!suppressedStored());
    }

    // The window stays while the preparation runs; a second close meanwhile starts nothing new.
    void windowStaysWhilePreparing() {
        auto f = connectedWithDialog();
        OneShotEvent prepared;
        f->engine.prepareGate = prepared;
        f->click(QStringLiteral("quit_prompt_confirm"));
        QTRY_VERIFY(f->engine.calls.contains(QStringLiteral("prepareForExit")));
        QVERIFY(!f->app->closeRequested());
        QTest::qWait(100);
        QCOMPARE(f->quitCalls, 0);
        QCOMPARE(f->engine.calls.count(QStringLiteral("prepareForExit")), 1);
        prepared.set();
        QTRY_COMPARE(f->quitCalls, 1);
    }
};

TAVRIN_SCREEN_TEST_MAIN(QuitDialogTest)
#include "test_quit_dialog.moc"
