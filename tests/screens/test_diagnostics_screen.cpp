// The diagnostics screen in the real window: opened through its route, the recording switch driven by
// a click, and a double click on send refused while the first upload runs; the report carries the
// shell engine's state summary.

#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"
#include "services/diagnostic_log.h"
#include "ui/screens/diagnostics_view_model.h"

#include <QQuickItem>
#include <QScopeGuard>
#include <QTest>

// moc cannot parse the standard headers that this one pulls in.
#ifndef Q_MOC_RUN
#include "base/completion.h"
#endif

using namespace tavrin;
using namespace tavrin::testing;

class DiagnosticsScreenTest : public QObject {
    Q_OBJECT

    static DiagnosticsViewModel* modelOf(ScreenFixture& f) {
        QQuickItem* screen = f.waitFor(QStringLiteral("diagnostics_screen"));
        return screen ? screen->findChild<DiagnosticsViewModel*>() : nullptr;
    }

private slots:
    void recordingSwitchAndLog() {
        ScreenFixture f({.authenticated = true});
        f.waitFor(QStringLiteral("main_navigation_screen"));
        f.app->router()->push(QStringLiteral("diagnostics"));
        DiagnosticsViewModel* model = modelOf(f);
        QVERIFY(model);
        QTRY_VERIFY(!model->isLoading());
        QVERIFY(!DiagnosticLog::isEnabled());
        f.click(QStringLiteral("diagnostics_record_switch"));
        QTRY_VERIFY(DiagnosticLog::isEnabled());
        QTRY_VERIFY(model->isRecordingOn());
        // The switch's own marker line reaches the panel after the refresh.
        QTRY_VERIFY(!model->logText().isEmpty());
        auto* log = f.find(QStringLiteral("diagnostics_log"));
        QVERIFY(log);
        QCOMPARE(log->property("text").toString(), model->logText());
        f.click(QStringLiteral("diagnostics_back"));
        QTRY_VERIFY(!f.find(QStringLiteral("diagnostics_screen")));
    }

    // The log panel takes the focus once it is shown (not while the log loads): arrow keys scroll
    // it a page at a time and go on to the screen's controls at either end.
    void logPanelKeyScrolling() {
        ScreenFixture f({.authenticated = true, .size = {826, 476}});
        f.waitFor(QStringLiteral("main_navigation_screen"));
        DiagnosticLog::setEnabled(true);
        for (int i = 0; i < 300; ++i)
            DiagnosticLog::log(QStringLiteral("test"), QStringLiteral("line %1 of a long log").arg(i));
        f.app->router()->push(QStringLiteral("diagnostics"));
        DiagnosticsViewModel* model = modelOf(f);
        QVERIFY(model);
        QTRY_VERIFY(!model->isLoading());
        QTRY_VERIFY(model->logText().contains(QStringLiteral("line 299")));
        const QString fault = pageScrollingFault(f.window(), QStringLiteral("diagnostics_log_scroll"));
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
    }

    void doubleClickOnSendUploadsOnce() {
        ScreenFixture f({.authenticated = true});
        f.waitFor(QStringLiteral("main_navigation_screen"));
        int posts = 0;
        QByteArray sent;
        Completion<PlainAnswer> reply;
        DiagnosticsViewModel::Backend backend;
        backend.post = [&posts, &sent, reply](QString, QByteArray body) -> QCoro::Task<PlainAnswer> {
            ++posts;
            sent = body;
            auto wait = reply.wait();
            co_return co_await wait;
        };
        DiagnosticsViewModel::setBackendForTests(backend);
        const auto restore = qScopeGuard([] { DiagnosticsViewModel::setBackendForTests(std::nullopt); });
        f.app->router()->push(QStringLiteral("diagnostics"));
        DiagnosticsViewModel* model = modelOf(f);
        QVERIFY(model);
        QTRY_VERIFY(!model->isLoading());
        f.engine.stateSummary = QStringLiteral("vpn: fake-summary-7");
        QQuickItem* send = f.find(QStringLiteral("diagnostics_send"));
        QVERIFY(send);
        QTest::mouseDClick(f.window(), Qt::LeftButton, {}, f.centreOf(send).toPoint());
        QTRY_VERIFY(posts > 0);
        QVERIFY(!send->isEnabled());
        QVERIFY(f.find(QStringLiteral("diagnostics_send_progress")));
        QTest::mouseClick(f.window(), Qt::LeftButton, {}, f.centreOf(send).toPoint());
        reply.complete(PlainAnswer{true, 200, "{\"ok\":true}"});
        QTRY_VERIFY(f.app->snackBar()->isShown());
        QTRY_VERIFY(!model->isSending());
        QCOMPARE(posts, 1);
        QVERIFY(sent.contains("vpn: fake-summary-7"));
        QCOMPARE(f.app->snackBar()->text(), f.language->t(QStringLiteral("diagnostics_sent_to_chat")));
    }
};

TAVRIN_SCREEN_TEST_MAIN(DiagnosticsScreenTest)
#include "test_diagnostics_screen.moc"
