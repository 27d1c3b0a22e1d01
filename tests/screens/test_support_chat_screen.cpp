// The support chat in the real window over a scripted support service: opened from the sign-in
// screen's support button (with its unread dot), a message typed and sent with Enter, a failed send
// that puts the text back into the field, and the close dialog dismissed by a tap beside it, then
// confirmed.

#include "screens/screen_fixture.h"
#include "screens/screen_test_main.h"
#include "ui/screens/login_view_model.h"
#include "ui/screens/support_chat_view_model.h"

#include <QQmlProperty>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// What the chat's support service answers; the chat of each test reads it.
struct Provider {
    SupportThread thread;
    QList<std::pair<QString, Json>> sent;
    bool sendFails = false;
    int closes = 0;
};

Provider* provider = nullptr;

SupportChatViewModel::Backend backend() {
    SupportChatViewModel::Backend b;
    // A copy: QCoro's co_return moves from an lvalue.
    b.fetchThread = []() -> QCoro::Task<SupportThread> { co_return SupportThread(provider->thread); };
    b.send = [](QString text, Json meta) -> QCoro::Task<std::optional<std::int64_t>> {
        provider->sent.append({text, meta});
        if (provider->sendFails)
            co_return std::nullopt;
        const std::int64_t id = provider->thread.messages.size() + 1;
        provider->thread.messages.append({id, QStringLiteral("in"), text, QDateTime::currentDateTime()});
        provider->thread.status = QStringLiteral("open");
        co_return id;
    };
    b.close = []() -> QCoro::Task<bool> {
        ++provider->closes;
        provider->thread.status = QStringLiteral("closed");
        co_return true;
    };
    b.markSeenOutId = [](std::int64_t) -> QCoro::Task<void> { co_return; };
    b.openTelegram = []() -> QCoro::Task<bool> { co_return true; };
    return b;
}

void typeText(ScreenFixture& f, const QString& text) {
    for (QChar c : text)
        QTest::keyClick(f.window(), c.toLatin1());
}

} // namespace

class SupportChatScreenTest : public QObject {
    Q_OBJECT

    std::unique_ptr<Provider> _provider;

    // The sign-in screen with its consent already given, the support button's check answering unread.
    std::unique_ptr<ScreenFixture> signInScreen(bool unread) {
        auto f = std::make_unique<ScreenFixture>(
            ScreenFixture::Options{.locationChosen = true, .loadWindow = false});
        PreferenceStore::instance().setBool(QLatin1String(LoginViewModel::kConsentKey), true);
        f->supportUnread = unread;
        f->open();
        if (!f->waitFor(QStringLiteral("login_screen")))
            throw std::runtime_error("no sign-in screen");
        return f;
    }

private slots:
    void init() {
        _provider = std::make_unique<Provider>();
        provider = _provider.get();
        SupportChatViewModel::setBackendForTests(backend());
    }
    void cleanup() {
        SupportChatViewModel::setBackendForTests(std::nullopt);
        provider = nullptr;
    }

    // The dot shows the unread reply; the chat is opened from the button, a message goes out with
    // Enter, and back on the sign-in screen the button checks again.
    void sendFromTheSignInScreen() {
        _provider->thread =
            SupportThread{{{1, QStringLiteral("out"), QStringLiteral("Hello! <b>How</b> can we help?"),
                            QDateTime::currentDateTime()}},
                          QStringLiteral("open"),
                          1};
        auto f = signInScreen(true);
        f->engine.set(VpnState::connected);
        QVERIFY(f->waitFor(QStringLiteral("support_unread_dot")));
        f->supportUnread = false;
        f->click(QStringLiteral("support_button"));
        QVERIFY(f->waitFor(QStringLiteral("support_chat_screen")));
        QQuickItem* first = f->waitFor(QStringLiteral("support_bubble_text"));
        QVERIFY(first);
        // Server text is plain text: the markup shows as typed.
        QCOMPARE(QQmlProperty::read(first, QStringLiteral("textFormat")).toInt(), int(Qt::PlainText));

        QQuickItem* input = f->waitFor(QStringLiteral("support_input"));
        QVERIFY(input);
        f->click(input);
        typeText(*f, QStringLiteral("tunnel drops"));
        QTest::keyClick(f->window(), Qt::Key_Return);
        QTRY_COMPARE(_provider->sent.size(), 1);
        QCOMPARE(_provider->sent[0].first, QStringLiteral("tunnel drops"));
        QCOMPARE(json::toQString(_provider->sent[0].second["vpn_state"].get<std::string>()),
                 QStringLiteral("connected"));
        QTRY_COMPARE(input->property("text").toString(), QString());
        QTRY_VERIFY(f->find(QStringLiteral("support_bubble_1")));

        f->click(QStringLiteral("support_back"));
        QVERIFY(f->waitFor(QStringLiteral("login_screen")));
        QTRY_VERIFY(!f->find(QStringLiteral("support_unread_dot")));
    }

    void failedSendPutsTheTextBack() {
        _provider->sendFails = true;
        auto f = signInScreen(false);
        QVERIFY(!f->find(QStringLiteral("support_unread_dot")));
        f->click(QStringLiteral("support_button"));
        QVERIFY(f->waitFor(QStringLiteral("support_empty_hint")));
        QQuickItem* input = f->waitFor(QStringLiteral("support_input"));
        f->click(input);
        typeText(*f, QStringLiteral("no reply"));
        f->click(QStringLiteral("support_send"));
        QTRY_VERIFY(f->app->snackBar()->isShown());
        QCOMPARE(f->app->snackBar()->text(), f->language->t(QStringLiteral("support_send_failed")));
        QTRY_COMPARE(input->property("text").toString(), QStringLiteral("no reply"));
        QVERIFY(f->find(QStringLiteral("support_empty_hint")));
        // A text of blanks is not sent and stays in the field.
        _provider->sent.clear();
        QVERIFY(input->hasActiveFocus()); // the send button leaves the focus in the field
        QTest::keyClick(f->window(), Qt::Key_A, Qt::ControlModifier);
        typeText(*f, QStringLiteral("   "));
        QTest::keyClick(f->window(), Qt::Key_Return);
        QTest::qWait(100);
        QVERIFY(_provider->sent.isEmpty());
        QCOMPARE(input->property("text").toString(), QStringLiteral("   "));
    }

    void closeAfterConfirmation() {
        _provider->thread =
            SupportThread{{{1, QStringLiteral("in"), QStringLiteral("help"), QDateTime::currentDateTime()}},
                          QStringLiteral("open"),
                          1};
        auto f = signInScreen(false);
        f->click(QStringLiteral("support_button"));
        QVERIFY(f->waitFor(QStringLiteral("support_bubble_0")));
        QVERIFY(!f->find(QStringLiteral("support_closed_banner")));

        // A tap beside the dialog dismisses it: nothing is closed.
        f->click(QStringLiteral("support_close_action"));
        QVERIFY(f->waitFor(QStringLiteral("support_close_confirm_yes")));
        QTest::qWait(300); // the dialog's open transition
        QTest::mouseClick(f->window(), Qt::LeftButton, {}, QPoint(5, f->window()->height() - 5));
        QTRY_VERIFY(!f->find(QStringLiteral("support_close_confirm_yes")));
        QCOMPARE(_provider->closes, 0);
        QTest::qWait(400); // the close transition, while its shade still takes input

        f->click(QStringLiteral("support_close_action"));
        QVERIFY(f->waitFor(QStringLiteral("support_close_confirm_yes")));
        QTest::qWait(300);
        f->click(QStringLiteral("support_close_confirm_yes"));
        QTRY_COMPARE(_provider->closes, 1);
        QVERIFY(f->waitFor(QStringLiteral("support_closed_banner")));
        QTRY_VERIFY(!f->find(QStringLiteral("support_close_action")));
        QTest::qWait(400); // the dialog's close transition
        // The composer still works: a new message opens a new conversation.
        f->click(f->waitFor(QStringLiteral("support_input")));
        typeText(*f, QStringLiteral("again"));
        QTest::keyClick(f->window(), Qt::Key_Return);
        QTRY_COMPARE(_provider->sent.size(), 1);
        QTRY_VERIFY(f->find(QStringLiteral("support_close_action")));
        QVERIFY(!f->find(QStringLiteral("support_closed_banner")));
    }
};

TAVRIN_SCREEN_TEST_MAIN(SupportChatScreenTest)
#include "test_support_chat_screen.moc"
