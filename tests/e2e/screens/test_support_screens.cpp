// The support chat and the diagnostics upload in the real window against the provider stand-in: a
// message typed and sent, support's scripted reply that lights the support button's dot until the chat
// has shown it, and a diagnostics report sent with a double click that arrives once and carries no
// secret of the log.

#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"
#include "services/device_identity_service.h"
#include "services/diagnostic_log.h"
#include "services/support_service.h"
#include "support/await_task.h"
#include "support/json_text.h"
#include "support/provider_stub.h"
#include "support/test_internet.h"
#include "ui/controls/support_button_model.h"
#include "ui/screens/diagnostics_view_model.h"
#include "ui/screens/login_view_model.h"

#include <QQmlProperty>
#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

void typeText(ScreenFixture& f, const QString& text) {
    for (QChar c : text)
        QTest::keyClick(f.window(), c.toLatin1());
}

// The requests the stand-in received for path.
QList<Json> requestsFor(ProviderStub& stub, const char* path) {
    QList<Json> found;
    for (const Json& request : stub.requests())
        if (text(request["path"]) == QLatin1String(path))
            found << request;
    return found;
}

// The support button's 45-second check, run now. Checks never overlap, so one still on its way (the
// check after the chat closed, slow on a loaded machine) would swallow it: that one ends first.
void checkUnread(ScreenFixture& f) {
    QQuickItem* button = f.waitFor(QStringLiteral("support_button"));
    QVERIFY(button);
    auto* model = QQmlProperty::read(button, QStringLiteral("model")).value<SupportButtonModel*>();
    QVERIFY(model);
    QTRY_VERIFY_WITH_TIMEOUT(!model->checking(), 10000);
    model->check();
    QVERIFY(model->checking());
}

} // namespace

class SupportScreensTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ProviderStub> _stub;

private slots:
    void init() { TAVRIN_START_PROVIDER_STUB(_stub); }
    void cleanup() { _stub.reset(); }

    void messageAndScriptedReply() {
        ScreenFixture f({.locationChosen = true, .loadWindow = false, .realSupport = true});
        PreferenceStore::instance().setBool(QLatin1String(LoginViewModel::kConsentKey), true);
        const QString deviceId = resultOf(DeviceIdentityService::getOrCreateDeviceId());
        f.open();
        QVERIFY(f.waitFor(QStringLiteral("login_screen")));
        // The button's first check has found nothing to read.
        QTRY_VERIFY(!requestsFor(*_stub, "/api/support/thread").isEmpty());
        QVERIFY(!f.find(QStringLiteral("support_unread_dot")));

        f.click(QStringLiteral("support_button"));
        QVERIFY(f.waitFor(QStringLiteral("support_empty_hint")));
        f.click(f.waitFor(QStringLiteral("support_input")));
        typeText(f, QStringLiteral("tunnel drops"));
        QTest::keyClick(f.window(), Qt::Key_Return);
        QTRY_COMPARE(requestsFor(*_stub, "/api/support/send").size(), 1);
        const Json sent = requestsFor(*_stub, "/api/support/send").first();
        QCOMPARE(text(sent["json"]["text"]), QStringLiteral("tunnel drops"));
        QCOMPARE(text(sent["json"]["device_id"]), deviceId);
        QCOMPARE(
            text(sent["json"]["meta"]),
            QStringLiteral(R"({"app_version":"1.1.13","platform":"windows","vpn_state":"disconnected"})"));
        // The chat's client holds no session.
        QVERIFY(!sent["headers"].contains("authorization"));
        QQuickItem* mine = f.waitFor(QStringLiteral("support_bubble_0"));
        QVERIFY(mine);
        QVERIFY(f.waitFor(QStringLiteral("support_close_action")));
        f.click(QStringLiteral("support_back"));
        QVERIFY(f.waitFor(QStringLiteral("login_screen")));

        // Support answers; the button's next check lights the dot.
        const Json reply =
            _stub->control("POST", QStringLiteral("/control/support/reply"),
                           {{"device_id", json::toStd(deviceId)}, {"body", "Try the <b>second</b> server"}});
        QVERIFY(!reply.is_null());
        checkUnread(f);
        QVERIFY(f.waitFor(QStringLiteral("support_unread_dot"), 10000));
        f.screenshot(QStringLiteral("support_unread_dot"));

        // The chat shows the reply as plain text and marks it seen; back again, the dot goes.
        f.click(QStringLiteral("support_button"));
        QQuickItem* theirs = f.waitFor(QStringLiteral("support_bubble_1"), 10000);
        QVERIFY(theirs);
        QTRY_VERIFY(resultOf(SupportService::lastSeenOutId()) > 0);
        const auto texts = theirs->findChildren<QQuickItem*>();
        bool shown = false;
        for (QQuickItem* item : texts)
            if (item->objectName() == QLatin1String("support_bubble_text"))
                shown = item->property("text").toString() == QLatin1String("Try the <b>second</b> server") &&
                        QQmlProperty::read(item, QStringLiteral("textFormat")).toInt() == int(Qt::PlainText);
        QVERIFY(shown);
        f.click(QStringLiteral("support_back"));
        QVERIFY(f.waitFor(QStringLiteral("login_screen")));
        QTRY_VERIFY_WITH_TIMEOUT(!f.find(QStringLiteral("support_unread_dot")), 10000);
    }

    void diagnosticsUploadedOnceWithoutSecrets() {
        ScreenFixture f({.authenticated = true});
        DiagnosticLog::setEnabled(true);
        const QStringList secrets{
            QStringLiteral("0f4c1a6e-2b7d-4c1e-9a3f-5d6e7f8a9b0c"),
            QStringLiteral("vless://"),
            QStringLiteral("hunter2-very-secret"),
            QStringLiteral("eyJhbGciOiJIUzI1NiJ9"),
            QStringLiteral("tok_live_5f3a9c2e"),
        };
        DiagnosticLog::log(QStringLiteral("profile"),
                           QStringLiteral("node vless://0f4c1a6e-2b7d-4c1e-9a3f-5d6e7f8a9b0c@203.0.113.5:443"
                                          "?security=tls&type=ws#Finland"));
        DiagnosticLog::log(QStringLiteral("api"),
                           QStringLiteral("header Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.c2VjcmV0.sig1"));
        DiagnosticLog::log(QStringLiteral("auth"), QStringLiteral("login password=hunter2-very-secret"));
        DiagnosticLog::event(QStringLiteral("auth"), QStringLiteral("session token=tok_live_5f3a9c2e"));
        resultOf(DiagnosticLog::flush());

        QVERIFY(f.waitFor(QStringLiteral("main_navigation_screen")));
        f.app->router()->push(QStringLiteral("diagnostics"));
        QQuickItem* screen = f.waitFor(QStringLiteral("diagnostics_screen"));
        QVERIFY(screen);
        auto* model = screen->findChild<DiagnosticsViewModel*>();
        QVERIFY(model);
        QTRY_VERIFY(!model->isLoading());
        QQuickItem* send = f.waitFor(QStringLiteral("diagnostics_send"));
        QVERIFY(send);
        QTest::mouseDClick(f.window(), Qt::LeftButton, {}, f.centreOf(send).toPoint());
        QTRY_VERIFY_WITH_TIMEOUT(f.app->snackBar()->isShown(), 20000);
        QCOMPARE(f.app->snackBar()->text(), f.language->t(QStringLiteral("diagnostics_sent_to_chat")));
        QTRY_VERIFY(!model->isSending());
        QTest::qWait(300);

        const QList<Json> uploads = requestsFor(*_stub, "/api/support/diagnostics");
        QCOMPARE(uploads.size(), 1);
        QVERIFY(requestsFor(*_stub, "/api/diagnostic").isEmpty());
        const Json& upload = uploads.first();
        QCOMPARE(text(upload["method"]), QStringLiteral("POST"));
        QCOMPARE(text(upload["headers"]["content-type"]), QStringLiteral("text/plain; charset=utf-8"));
        QVERIFY(!upload["headers"].contains("authorization"));
        QVERIFY(!upload["headers"].contains("x-device-id"));
        const QString body = text(upload["body"]);
        const QString report = text(upload["json"]["log"]);
        QVERIFY2(report.contains(QStringLiteral("--- журнал ---")), qPrintable(report.left(400)));
        QVERIFY2(report.contains(QStringLiteral("node <link>")), qPrintable(report));
        QVERIFY2(report.contains(QStringLiteral("session token=<redacted>")), qPrintable(report));
        for (const QString& secret : secrets)
            QVERIFY2(!body.contains(secret), qPrintable(secret + QStringLiteral(" arrived: ") + body));
    }
};

TAVRIN_SCREEN_TEST_MAIN(SupportScreensTest)
#include "test_support_screens.moc"
