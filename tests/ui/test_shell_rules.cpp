// The shell's rules without a window: the connect outcome message, the snack bar's timing, the
// key-scroll rule and the support button's checks.

#include "base/one_shot_event.h"
#include "support/virtual_time.h"
#include "ui/controls/connect_outcome_message.h"
#include "ui/controls/key_scroll.h"
#include "ui/controls/snack_bar.h"
#include "ui/controls/support_button_model.h"

#include <QTest>

#include <cmath>
#include <limits>

using namespace tavrin;
using namespace tavrin::testing;

// Checks small interface rules by calling them directly, with a virtual clock where time matters,
// so no test really waits. The connect message and scroll rules are plain functions fed from rows
// of input and expected result. The snack bar and the support button get the clock passed in, and
// their tests move it forward by hand to just before or at a deadline. The metatype declared here
// lets an optional key travel through a test column, so it must stand before the class that uses
// it.
Q_DECLARE_METATYPE(std::optional<QString>)

class ShellRulesTest : public QObject {
    Q_OBJECT

private slots:
    void connectOutcome_data() {
        QTest::addColumn<std::optional<QString>>("key");
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("isError");
        const std::optional<QString> none;
        // A column accepts only values of its declared type, so the literal has to be wrapped in
        // an optional first.
        auto key = [](const char* k) { return std::optional<QString>(QString::fromLatin1(k)); };
        QTest::newRow("error key, error")
            << key("error_connection_timeout") << int(VpnState::error) << "connect_failed_hint" << true;
        QTest::newRow("error key, disconnected")
            << key("error_vpn_start_failed") << int(VpnState::disconnected) << "connect_failed_hint" << true;
        // A connected or connecting tunnel silences an error key: the same key gives a message in
        // the error state and none here.
        QTest::newRow("error key, connected")
            << key("error_connection_timeout") << int(VpnState::connected) << "" << false;
        QTest::newRow("error key, connecting")
            << key("error_connection_timeout") << int(VpnState::connecting) << "" << false;
        // This key keeps its own text, while the error keys above share one general hint.
        QTest::newRow("session expired")
            << key("session_expired") << int(VpnState::disconnected) << "session_expired" << true;
        QTest::newRow("status key") << key("status_switching_server") << int(VpnState::disconnected) << ""
                                    << false;
        QTest::newRow("notice key") << key("notice_whitelist_mode") << int(VpnState::error) << "" << false;
        QTest::newRow("no key") << none << int(VpnState::error) << "" << false;
    }
    void connectOutcome() {
        QFETCH(std::optional<QString>, key);
        QFETCH(int, state);
        QFETCH(QString, text);
        QFETCH(bool, isError);
        const auto message = connectOutcomeMessage(key, VpnState(state));
        // An empty text column stands for no message at all, and isError is then not compared.
        QCOMPARE(message.has_value(), !text.isEmpty());
        // The extra parentheses are needed because the macro would otherwise split the braced
        // value at its comma.
        if (message)
            QCOMPARE(*message, (ConnectOutcomeMessage{text, isError}));
    }

    void snackBarReplacedGetsFullTime() {
        VirtualTime time;
        AppSnackBar bar(time);
        bar.show(QStringLiteral("first"));
        QCOMPARE(bar.background(), QColor::fromRgba(AppSnackBar::kBackground));
        time.advance(Millis(2000));
        bar.show(QStringLiteral("second"), true);
        QCOMPARE(bar.text(), QStringLiteral("second"));
        QCOMPARE(bar.background(), QColor::fromRgba(AppSnackBar::kErrorBackground));
        // The second text came at 2000 ms, so this reaches 4999 ms, well past the 3000 ms at which
        // the first would have ended. One more millisecond completes the second text's own 3000.
        time.advance(Millis(2999));
        QVERIFY(bar.isShown());
        time.advance(Millis(1));
        QVERIFY(!bar.isShown());
        bar.show(QStringLiteral("third"));
        bar.dismiss();
        QVERIFY(!bar.isShown());
        // Lets the time of the dismissed text run out, to show that nothing brings the bar back.
        time.advance(Millis(5000));
        QVERIFY(!bar.isShown());
    }

    void keyScroll_data() {
        QTest::addColumn<double>("position");
        QTest::addColumn<double>("max");
        QTest::addColumn<int>("direction");
        QTest::addColumn<bool>("can");
        const double nan = std::numeric_limits<double>::quiet_NaN();
        QTest::newRow("down in the middle") << 100.0 << 500.0 << 1 << true;
        // 500 - 499.6 leaves 0.4, which counts as the end; the next row leaves 0.6 and can still
        // scroll.
        QTest::newRow("down within half a pixel of the end") << 499.6 << 500.0 << 1 << false;
        QTest::newRow("down just over half a pixel") << 499.4 << 500.0 << 1 << true;
        QTest::newRow("up at the start") << 0.3 << 500.0 << -1 << false;
        QTest::newRow("up from the middle") << 100.0 << 500.0 << -1 << true;
        QTest::newRow("sideways") << 100.0 << 500.0 << 0 << false;
        // Ordered comparisons with NaN are false, so the way the rule is phrased decides this
        // case: an unknown position must count as scrollable.
        QTest::newRow("no extents") << nan << 500.0 << 1 << true;
        QTest::newRow("nothing to scroll, down") << 0.0 << 0.0 << 1 << false;
    }
    void keyScroll() {
        QFETCH(double, position);
        QFETCH(double, max);
        QFETCH(int, direction);
        QFETCH(bool, can);
        QCOMPARE(KeyScroll::canScroll(position, 0, max, direction), can);
    }
    void keyScrollPage() {
        QCOMPARE(KeyScroll::pageTarget(100, 300, 0, 500, 1), 400.0);
        // The target is kept within the range: 400 + 300 = 700 becomes 500, and below, 100 - 300 =
        // -200 becomes 0.
        QCOMPARE(KeyScroll::pageTarget(400, 300, 0, 500, 1), 500.0);
        QCOMPARE(KeyScroll::pageTarget(100, 300, 0, 500, -1), 0.0);
    }

    void supportChecksDoNotOverlap() {
        VirtualTime time;
        int asked = 0;
        std::optional<OneShotEvent> held;
        bool answer = true;
        // The captures are references that the coroutine reads again after it resumes, so these
        // locals are declared before the model and outlive it.
        auto check = [&]() -> QCoro::Task<bool> {
            ++asked;
            if (held) {
                // Waits on its own copy, since held may be reset meanwhile. Copies share one
                // event, which is why setting first releases this gate.
                OneShotEvent gate = *held;
                co_await gate.wait();
            }
            co_return answer;
        };
        // Must be filled before the model is built, because the constructor starts a check
        // straight away.
        held = OneShotEvent();
        OneShotEvent first = *held;
        SupportButtonModel model(check, time, nullptr);
        QCOMPARE(asked, 1); // at once
        model.check();
        time.advance(SupportButtonModel::kPollInterval);
        QCOMPARE(asked, 1); // still checking
        first.set();
        QVERIFY(model.hasUnread());
        // With no gate the next check finishes at once, so one poll interval is enough to see the
        // new answer.
        held.reset();
        answer = false;
        time.advance(SupportButtonModel::kPollInterval);
        QCOMPARE(asked, 2);
        QVERIFY(!model.hasUnread());
    }
};

QTEST_GUILESS_MAIN(ShellRulesTest)
#include "test_shell_rules.moc"
