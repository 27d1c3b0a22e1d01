// The exit hook: its decision over tunnel state and the stored preference, the dialog and its failures,
// one answer for requests that overlap, the bounded preparation and the lines it leaves, and the
// signal road that prepares without asking.

#include "runtime/windows_exit_hook.h"

#include "base/completion.h"
#include "base/errors.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

// Lets ExitResponse be a column type in the test tables. The macro has to stand outside every
// namespace, hence the full name.
Q_DECLARE_METATYPE(tavrin::ExitResponse)

namespace {

// The key is taken from the production class, so the tests read and write the same entry as the
// hook.
const QString kKey = QLatin1String(QuitPromptPreference::kKey);

// What every preparation in these tests reports, and the line the hook writes for it after 120 ms.
const ExitPreparation kPrepared{true, true, true, false, false};
// Built from kPrepared, which must stay defined above it: constants of one file are initialised in
// the order they are written. The 120 is the default prepareTime of Rig measured on virtual time,
// so the two change together.
const QString kProceeding =
    QStringLiteral("app_exit_proceeding ") + kPrepared.marker() + QStringLiteral(" ms=120");

// A hook over a real preference store, a dialog the test answers and a preparation it can slow
// down or break.
struct Rig {
    // Serves the hook and the slow preparation alike; nothing moves until a test advances it,
    // which is why the "ms=" values in the log are exact.
    VirtualTime time;
    QTemporaryDir dir;
    // Built from dir, so dir has to stay declared before it.
    PreferenceStore store{dir.filePath(QStringLiteral("prefs.json"))};
    QStringList lines;

    // This and the switches below are read when the hook calls back, not when the rig is built, so
    // a test may change them between two requests or in the middle of one.
    bool tunnel = true;
    bool tunnelThrows = false;
    int dialogs = 0;
    bool dialogFails = false;
    // Empty until the first dialog opens; every further dialog replaces it with a fresh
    // completion, because each one needs its own answer.
    std::optional<Completion<QuitPromptOutcome>> dialog;
    int preparations = 0;
    Millis prepareTime{120};
    bool prepareThrows = false;

    // Declared last and therefore destroyed first, while the clock, the store and the fields its
    // callbacks point to still exist.
    std::unique_ptr<WindowsExitHook> hook;

    // The callbacks capture this, so a rig has to stay where it was built. Without a dialog the
    // ask option is left as an empty function, and calling that throws bad_function_call, the name
    // one of the tests expects in the log.
    explicit Rig(bool withDialog = true) {
        WindowsExitHook::Options options;
        options.isTunnelActive = [this] {
            if (tunnelThrows)
                throw FormatError(QStringLiteral("engine gone"));
            return tunnel;
        };
        if (withDialog)
            options.ask = [this] { return showDialog(); };
        options.isPromptSuppressed = [this] { return QuitPromptPreference::isSuppressed(store); };
        options.suppressPrompt = [this] { return QuitPromptPreference::suppress(store); };
        options.prepareForExit = [this] { return prepare(); };
        options.log = [this](const QString& line) { lines << line; };
        hook = std::make_unique<WindowsExitHook>(std::move(options), time, time);
    }

    // The failure is thrown before the counter goes up, so a dialog that could not open is not
    // counted. close() relies on this: it answers only when the count rose, and answering with no
    // dialog open would reach into an empty optional.
    QCoro::Task<QuitPromptOutcome> showDialog() {
        if (dialogFails)
            throw FormatError(QStringLiteral("no window"));
        ++dialogs;
        dialog.emplace();
        auto wait = dialog->wait();
        co_return co_await wait;
    }
    // Only valid once a dialog has opened. The outcome goes through fromDialog, so "remember"
    // without a confirmation is dropped here just as in real use.
    void answer(bool confirmed, bool remember) {
        dialog->complete(QuitPromptOutcome::fromDialog(confirmed, remember));
    }

    // With a time of zero the sleep is skipped altogether, so the coroutine ends without ever
    // suspending; instantRunsDoNotStick depends on that. The failure comes after the sleep, which
    // is why a broken preparation of 300 ms is logged with ms=300.
    QCoro::Task<ExitPreparation> prepare() {
        ++preparations;
        if (prepareTime > Millis(0))
            co_await time.sleep(prepareTime);
        if (prepareThrows)
            throw FormatError(QStringLiteral("proxy restore broke"));
        co_return kPrepared;
    }

    // Reads the store directly, not through the hook; an absent entry counts as not suppressed.
    bool suppressed() const { return store.getBool(kKey).value_or(false); }

    // A whole close request: the dialog, when one opens, gets the given answer.
    ExitResponse close(bool confirm = true, bool remember = false) {
        // Comparing the count before and after shows whether this request opened a dialog, as it
        // may also decide without one.
        const int before = dialogs;
        auto answerOf = capture(hook->onExitRequested());
        if (dialogs > before)
            answer(confirm, remember);
        // Longer than the 6000 ms limit on the preparation, so a request has ended by now whether
        // its preparation finished or was cut off.
        time.advance(10s);
        // QVERIFY returns from the function without a value and cannot be used in one that returns
        // something, so a request that hangs stops the whole run here.
        if (!answerOf->done || !answerOf->value)
            qFatal("close request did not end");
        return *answerOf->value;
    }
};

// The full log of a request that ends in an exit: request, decision, whatever the dialog added,
// then the preparation. It only fits a rig that keeps the default 120 ms.
QStringList closeLines(const QString& decision, const QStringList& middle = {}) {
    return QStringList{QStringLiteral("app_exit_requested"),
                       QStringLiteral("app_exit_decision=") + decision} +
           middle + QStringList{kProceeding};
}

} // namespace

// Each test that involves the hook builds its own Rig, so no preference, log line or finished run
// passes from one test to the next. Requests are started with capture, which leaves them pending
// while the test answers the dialog or advances the clock.
class WindowsExitHookTest : public QObject {
    Q_OBJECT

private slots:
    void promptOutcomeRemembersOnlyWithConfirmation() {
        // A tick in the box means nothing when the user cancels: (false, true) becomes equal to
        // (false, false).
        QCOMPARE(QuitPromptOutcome::fromDialog(false, true), QuitPromptOutcome::fromDialog(false, false));
        QVERIFY(!QuitPromptOutcome::fromDialog(false, true).remember());
        const auto both = QuitPromptOutcome::fromDialog(true, true);
        QVERIFY(both.confirmed() && both.remember());
        QVERIFY(!QuitPromptOutcome().confirmed());
    }

    void preferenceReadsAndWrites() {
        QTemporaryDir dir;
        PreferenceStore store(dir.filePath(QStringLiteral("prefs.json")));
        auto absent = capture(QuitPromptPreference::isSuppressed(store));
        QCOMPARE(absent->value, std::optional<bool>(false));

        store.setString(kKey, QStringLiteral("true")); // another type reads as absent
        QCOMPARE(capture(QuitPromptPreference::isSuppressed(store))->value, std::optional<bool>(false));

        // Also covers overwriting: the entry holds the text "true" at this point and has to become
        // a real boolean.
        QVERIFY(capture(QuitPromptPreference::suppress(store))->done);
        // A second store opened on the same path sees only what was written to disk, so a value
        // kept merely in memory would fail here.
        QCOMPARE(PreferenceStore(store.filePath()).getBool(kKey), std::optional<bool>(true));
        QCOMPARE(capture(QuitPromptPreference::isSuppressed(store))->value, std::optional<bool>(true));
    }

    void preferenceWriteFailureIsIgnored() {
        QTemporaryDir dir;
        // A plain file takes the place where the store would need a folder, so no path below it
        // can be written, whatever rights the user has.
        const QString blocker = dir.filePath(QStringLiteral("not_a_folder"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        PreferenceStore store(blocker + QStringLiteral("/prefs.json"));
        // The task must end normally; a preference that cannot be saved may not get in the way of
        // quitting.
        auto written = capture(QuitPromptPreference::suppress(store));
        QVERIFY(written->done && !written->error);
        // The preference still reads as not set after the failed write, so the user will be asked
        // again.
        QCOMPARE(capture(QuitPromptPreference::isSuppressed(store))->value, std::optional<bool>(false));
    }

    void decision_data() {
        QTest::addColumn<bool>("tunnel");
        QTest::addColumn<bool>("suppressed");
        QTest::addColumn<bool>("tunnelThrows");
        QTest::addColumn<QStringList>("expected");

        const QStringList asked{QStringLiteral("app_exit_confirmed_by_user")};
        const QStringList decisionError{QStringLiteral("app_exit_decision_error=FormatError")};
        QTest::newRow("no tunnel quits at once") << false << false << false << closeLines("quitNow");
        QTest::newRow("no tunnel ignores the preference") << false << true << false << closeLines("quitNow");
        QTest::newRow("tunnel asks") << true << false << false << closeLines("ask", asked);
        QTest::newRow("tunnel with the preference set disconnects")
            << true << true << false << closeLines("disconnectThenQuit");
        // The tunnel column has no effect in this row, since the check throws before it returns
        // it. The error is logged ahead of the decision, and the hook takes the careful way:
        // disconnect without asking.
        QTest::newRow("unknown tunnel state disconnects")
            << true << false << true
            << QStringList{QStringLiteral("app_exit_requested"), decisionError.first(),
                           QStringLiteral("app_exit_decision=disconnectThenQuit"), kProceeding};
    }

    // Every decision ends in the preparation and the answer exit (here the dialog is confirmed).
    void decision() {
        QFETCH(bool, tunnel);
        QFETCH(bool, suppressed);
        QFETCH(bool, tunnelThrows);
        QFETCH(QStringList, expected);

        Rig rig;
        rig.tunnel = tunnel;
        rig.tunnelThrows = tunnelThrows;
        // Written straight to the store, as if an earlier run had saved it.
        if (suppressed)
            rig.store.setBool(kKey, true);

        QCOMPARE(rig.close(), ExitResponse::exit);
        QCOMPARE(rig.lines, expected);
        // The number of dialogs follows from the table: one exactly where the expected log
        // contains the decision to ask.
        QCOMPARE(rig.dialogs, expected.contains(QStringLiteral("app_exit_decision=ask")) ? 1 : 0);
        QCOMPARE(rig.preparations, 1);
    }

    // Cancel leaves everything running, even with "do not ask again" ticked; the next close asks again.
    void cancelStopsNothingAndTheNextCloseAsksAgain() {
        Rig rig;
        QCOMPARE(rig.close(false, true), ExitResponse::cancel);
        QCOMPARE(rig.preparations, 0);
        QVERIFY(!rig.suppressed());
        // The log ends with the cancellation; a line about proceeding would mean that the
        // preparation had run.
        QCOMPARE(rig.lines,
                 (QStringList{QStringLiteral("app_exit_requested"), QStringLiteral("app_exit_decision=ask"),
                              QStringLiteral("app_exit_cancelled_by_user")}));

        rig.lines.clear();
        QCOMPARE(rig.close(true, false), ExitResponse::exit);
        QCOMPARE(rig.dialogs, 2);
        QCOMPARE(rig.preparations, 1);
    }

    // A run that never waits (no tunnel, instant preparation) must not leave itself behind as the
    // answer to every later request.
    void instantRunsDoNotStick() {
        Rig rig;
        rig.tunnel = false;
        // With no wait anywhere the first request is over before onExitRequested returns. Were it
        // kept as the running one, the second request would get its exit back, with no dialog
        // opened, instead of cancel.
        rig.prepareTime = Millis(0);
        QCOMPARE(rig.close(), ExitResponse::exit);
        rig.tunnel = true;
        QCOMPARE(rig.close(false), ExitResponse::cancel);
        QCOMPARE(rig.preparations, 1);
        QCOMPARE(rig.dialogs, 1);
    }

    void confirmWithRememberSkipsTheDialogNextTime() {
        Rig rig;
        QCOMPARE(rig.close(true, true), ExitResponse::exit);
        QVERIFY(rig.suppressed());
        // The line about the suppressed prompt comes before the one about the confirmation.
        QCOMPARE(rig.lines, closeLines("ask", {QStringLiteral("app_exit_prompt_suppressed_by_user"),
                                               QStringLiteral("app_exit_confirmed_by_user")}));

        rig.lines.clear();
        // The tunnel is still up, but the stored preference now skips the dialog: the count stays
        // at 1 and the decision changes from ask to disconnectThenQuit.
        QCOMPARE(rig.close(), ExitResponse::exit);
        QCOMPARE(rig.dialogs, 1);
        QCOMPARE(rig.lines, closeLines("disconnectThenQuit"));
    }

    void missingOrFailingDialogConfirms_data() {
        QTest::addColumn<bool>("withDialog");
        QTest::addColumn<QString>("errorLine");
        QTest::newRow("no dialog") << false << QStringLiteral("app_exit_prompt_error=bad_function_call");
        QTest::newRow("dialog fails") << true << QStringLiteral("app_exit_prompt_error=FormatError");
    }

    void missingOrFailingDialogConfirms() {
        QFETCH(bool, withDialog);
        QFETCH(QString, errorLine);

        Rig rig(withDialog);
        // Has no effect in the row without a dialog, where showDialog is never called.
        rig.dialogFails = withDialog;
        QCOMPARE(rig.close(), ExitResponse::exit);
        QCOMPARE(rig.lines, closeLines("ask", {errorLine, QStringLiteral("app_exit_confirmed_by_user")}));
        QCOMPARE(rig.preparations, 1);
        // The confirmation that stands in for the missing answer must not be saved as the user's
        // wish to skip the prompt.
        QVERIFY(!rig.suppressed());
    }

    void overlappingRequestsShareOneRun_data() {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<ExitResponse>("expected");
        QTest::newRow("confirmed") << true << ExitResponse::exit;
        QTest::newRow("cancelled") << false << ExitResponse::cancel;
    }

    void overlappingRequestsShareOneRun() {
        QFETCH(bool, confirm);
        QFETCH(ExitResponse, expected);

        Rig rig;
        auto first = capture(rig.hook->onExitRequested());
        // Arrives while the dialog of the first request is still open, so it has to wait for that
        // same answer and not open another.
        auto second = capture(rig.hook->onExitRequested());
        QCOMPARE(rig.dialogs, 1);
        QVERIFY(!first->done && !second->done);

        rig.answer(confirm, false);
        // Enough for the 120 ms preparation of the confirmed case; a cancelled run needs no time.
        rig.time.advance(1s);
        QVERIFY(first->done && second->done);
        QCOMPARE(*first->value, expected);
        QCOMPARE(*second->value, expected);
        QCOMPARE(rig.preparations, confirm ? 1 : 0);
        // The joining request leaves no line of its own.
        QCOMPARE(rig.lines.count(QStringLiteral("app_exit_requested")), 1);
    }

    void preparationIsBoundedAndItsFailureStillExits_data() {
        QTest::addColumn<int>("prepareMs");
        QTest::addColumn<bool>("prepareThrows");
        QTest::addColumn<QString>("proceeding");
        // 7000 ms is over the limit of 6000, so the line reports the time waited and no marker;
        // 5999 ms in the last row still gets its marker.
        QTest::newRow("slower than the limit")
            << 7000 << false << QStringLiteral("app_exit_proceeding outcome=timeout ms=6000");
        QTest::newRow("fails") << 300 << true
                               << QStringLiteral("app_exit_proceeding outcome=error=FormatError ms=300");
        QTest::newRow("just inside the limit")
            << 5999 << false
            << QStringLiteral("app_exit_proceeding ") + kPrepared.marker() + QStringLiteral(" ms=5999");
    }

    void preparationIsBoundedAndItsFailureStillExits() {
        QFETCH(int, prepareMs);
        QFETCH(bool, prepareThrows);
        QFETCH(QString, proceeding);

        Rig rig;
        rig.tunnel = false;
        rig.prepareTime = Millis(prepareMs);
        rig.prepareThrows = prepareThrows;
        auto answer = capture(rig.hook->onExitRequested());
        // Stops exactly where the answer is due: at 6000 for the preparation of 7000 ms, at 300
        // and 5999 for the others. An answer that came any later would fail the next check.
        rig.time.advance(Millis(std::min(prepareMs, 6000)));
        QVERIFY(answer->done);
        QCOMPARE(*answer->value, ExitResponse::exit);
        QCOMPARE(rig.lines.last(), proceeding);
        // For the slow row this reaches 8000 ms, past the 7000 at which the preparation yields its
        // result.
        rig.time.advance(2s); // a slow preparation runs on; what it yields is dropped
        QCOMPARE(rig.lines.last(), proceeding);
    }

    // A termination signal never asks, even with a tunnel up; a close meanwhile joins its preparation.
    void signalPreparesWithoutAskingAndSharesThePreparation() {
        Rig rig;
        auto signalled = capture(rig.hook->onExitSignal(QStringLiteral("SIGTERM")));
        rig.time.advance(50ms);
        // With the tunnel reported as down the close decides quitNow and needs no dialog, so only
        // the sharing of the preparation is tested.
        rig.tunnel = false;
        auto closed = capture(rig.hook->onExitRequested());
        // 50 + 70 makes the 120 ms of the preparation, counted from the signal. Had the close
        // started one of its own, it would not be done yet.
        rig.time.advance(70ms);
        QVERIFY(signalled->done && !signalled->error);
        QVERIFY(closed->done);
        QCOMPARE(*closed->value, ExitResponse::exit);
        QCOMPARE(rig.dialogs, 0);
        QCOMPARE(rig.preparations, 1);
        // Unlike two overlapping closes, a close during a signal logs its own request and
        // decision, since it joins only at the preparation. That is why there are two request
        // lines but a single one about proceeding.
        QCOMPARE(rig.lines,
                 (QStringList{QStringLiteral("app_exit_requested"), QStringLiteral("app_exit_signal=SIGTERM"),
                              QStringLiteral("app_exit_requested"),
                              QStringLiteral("app_exit_decision=quitNow"), kProceeding}));
    }
};

QTEST_GUILESS_MAIN(WindowsExitHookTest)
#include "test_windows_exit_hook.moc"
