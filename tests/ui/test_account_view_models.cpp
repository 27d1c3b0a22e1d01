// The account screens' rules over the real engine (fake account backend, virtual time) or a scripted
// one: who is shown, the recovery phrase with its re-issue question and sheet, the chat-bot link sheet
// with its silent claim, the devices with their rows and one unlink at a time, and the navigation's
// one-time offer.

#include "base/one_shot_event.h"
#include "support/capture.h"
#include "support/fake_engine.h"
#include "support/view_model_fixture.h"
#include "ui/screens/account_view_model.h"
#include "ui/screens/devices_view_model.h"
#include "ui/screens/main_navigation_view_model.h"
#include "ui/screens/recovery_code_sheet_model.h"
#include "ui/screens/telegram_link_sheet_model.h"

#include <QTest>
#include <QTimeZone>

#include <stdexcept>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// Leaving out the last two arguments gives a device that was never seen and isn't the current one,
// which is what most rows of the list tests need.
Device device(const QString& id, const QString& name, const QString& platform,
              std::optional<QDateTime> seen = std::nullopt, bool current = false) {
    return Device{id, name, platform, std::move(seen), current};
}

// A task that completes without time passing, and its value (true for a task without one).
template <typename T> auto finished(QCoro::Task<T> task) {
    // The captured state belongs to this function and not to the task, so the result, or the
    // exception, can be read after the coroutine has ended.
    auto captured = capture(std::move(task));
    VirtualTime::settle();
    // QVERIFY can't be used here, because on failure it returns without a value. An exception ends
    // the test instead, and also keeps the code below from reading a result that isn't there yet.
    if (!captured->done)
        throw std::runtime_error("the task did not finish");
    // An error leaves no value to return, so it has to be rethrown before the value is
    // dereferenced.
    if (captured->error)
        std::rethrow_exception(captured->error);
    return *captured->value;
}

} // namespace

// Two engines are in play. Most tests bind their models to the scripted fake, whose answers come
// from the fields at the end of the class; identity and unlinkThroughTheEngine use the fixture's
// shell, with the harness's account backend behind it. QObject has to stay the first base, as moc
// requires.
class AccountViewModelsTest : public QObject, ViewModelFixture {
    Q_OBJECT

private slots:
    // Qt Test runs this before each test function and again before each data row, all on one
    // object of this class. A field that isn't reset here would carry its value from one row into
    // the next.
    void init() {
        setUp();
        issued = 0;
        issueAnswer = QStringLiteral("alpha bravo charlie delta echo");
        clipboard.clear();
        devicesAnswer.clear();
        devicesFail = false;
        loads = 0;
        revokes.clear();
        revokeGate.reset();
        revokeOutcome = 1;
        fake = std::make_unique<FakeShellEngine>();
        // The script reads issueAnswer when it is called, so a test can change the answer between
        // two calls. It counts the call before answering, so an attempt that yields no phrase is
        // counted too.
        fake->issueRecoveryCodeScript = [this]() -> QCoro::Task<std::optional<QString>> {
            ++issued;
            // A copy: QCoro's return_value moves from an lvalue.
            const std::optional<QString> answer = issueAnswer;
            co_return answer;
        };
        RecoveryCodeSheetModel::Backend recovery;
        // The system clipboard needs a QGuiApplication, which this test program doesn't create.
        // The text therefore goes to a field that the test can compare.
        recovery.writeClipboard = [this](const QString& text) { clipboard = text; };
        RecoveryCodeSheetModel::setBackendForTests(recovery);
    }
    // This runs after a failed test as well. The test backends are set through static functions
    // and would outlast the test that set them, so all four are cleared here, even though init
    // sets just the first. The models are locals of the tests and are already gone when the fake
    // engine is destroyed.
    void cleanup() {
        RecoveryCodeSheetModel::setBackendForTests(std::nullopt);
        TelegramLinkSheetModel::setBackendForTests(std::nullopt);
        AccountViewModel::setBackendForTests(std::nullopt);
        MainNavigationViewModel::setBackendForTests(std::nullopt);
        fake.reset();
        tearDown();
    }

    // The profile and device cards for each kind of account.
    void identity_data() {
        QTest::addColumn<QString>("id");  // empty: nobody signed in
        QTest::addColumn<int>("devices"); // -1: count not known
        QTest::addColumn<bool>("guest");
        QTest::addColumn<QString>("masked");
        QTest::addColumn<QString>("devicesText");
        // This row and the next one fix the border between the two kinds of account: 899999999999
        // is an ordinary user and 900000000000, one higher, is already a guest. The mask is three
        // asterisks and the last four characters of the id.
        QTest::newRow("last chat-bot id") << "899999999999" << 2 << false << "***9999"
                                          << "2";
        QTest::newRow("first guest id") << "900000000000" << 3 << true << "***0000"
                                        << "3";
        QTest::newRow("not a number") << "abc12345" << 1 << false << "***2345"
                                      << "1";
        // An id shorter than four characters appears whole after the asterisks. A count that isn't
        // known is shown as 1 for a signed-in user, since the device in use is there in any case.
        QTest::newRow("two digits") << "42" << -1 << false << "***42"
                                    << "1";
        QTest::newRow("nine digits, count unknown") << "123456789" << -1 << false << "***6789"
                                                    << "1";
        QTest::newRow("signed out") << "" << -1 << false << "\u2014"
                                    << "\u2014";
    }
    void identity() {
        QFETCH(QString, id);
        QFETCH(int, devices);
        QFETCH(bool, guest);
        QFETCH(QString, masked);
        QFETCH(QString, devicesText);
        VpnProvider& engine = harness->engine();
        // The engine's state is prepared before the model exists: first the sign-in, then the
        // device count. The model therefore has to read what is already there and can't rely on a
        // later change notice.
        if (!id.isEmpty()) {
            harness->account->signedIn = User(id);
            QVERIFY(finished(engine.tryCachedAutoLogin()));
        }
        if (devices >= 0) {
            Json list = Json::array();
            // The count comes from the length of the returned list. Three devices become d0, d1
            // and d2, and the card then has to show "3".
            for (int i = 0; i < devices; ++i)
                list.push_back(Json{{"device_id", "d" + std::to_string(i)}});
            harness->account->getAnswer = Json{{"devices", list}};
            finished(engine.refreshDeviceCounts());
        }
        AccountViewModel model;
        model.setEngine(shell.get());
        QCOMPARE(model.signedIn(), !id.isEmpty());
        QCOMPARE(model.guest(), guest);
        QCOMPARE(model.maskedId(), masked);
        QCOMPARE(model.devicesText(), devicesText);
        if (model.signedIn()) {
            // In Persian the count takes Persian digits, as every other number there.
            LanguageProvider persian;
            QVERIFY(persian.setLanguage(QStringLiteral("fa")));
            model.setLanguage(&persian);
            // U+06F0 is the Persian digit zero and the other nine follow it in order, so a count
            // of 3 gives U+06F3. The sum makes a single character, so the rows above must keep
            // their counts below ten.
            QCOMPARE(model.devicesText(), QString(QChar(0x06F0 + devicesText.toInt())));
        }
    }

    void formattedPhrase_data() {
        QTest::addColumn<QString>("phrase");
        QTest::addColumn<QString>("shown");
        // Spaces, commas and hyphens, alone or in runs, all separate words. The result is in lower
        // case with one space between words and none at either end.
        QTest::newRow("five words") << "  Alpha  bravo,charlie DELTA-echo "
                                    << "alpha bravo charlie delta echo";
        QTest::newRow("16 digits") << "1234567812345678"
                                   << "1234 5678 1234 5678";
        // Digits are grouped in fours from the left and the rest forms a shorter last group: 18
        // digits give four groups and then "12". Separators in the input are dropped first, as the
        // next row shows.
        QTest::newRow("18 digits") << "123456781234567812"
                                   << "1234 5678 1234 5678 12";
        QTest::newRow("digits with separators") << "1234-5678-9012"
                                                << "1234 5678 9012";
        QTest::newRow("one short group") << "123"
                                         << "123";
    }
    void formattedPhrase() {
        QFETCH(QString, phrase);
        QFETCH(QString, shown);
        QCOMPARE(RecoveryCodeSheetModel::formatted(phrase), shown);
    }

    // The account's recovery row: the check, the question when a phrase exists, and the sheet.
    void recoveryCodeRow_data() {
        QTest::addColumn<int>("has");    // -1: the check failed, 0 no phrase, 1 a phrase
        QTest::addColumn<int>("answer"); // -1: no question expected, 0 later, 1 re-issue
        QTest::addColumn<int>("issuedCount");
        QTest::addColumn<QString>("snack");
        QTest::newRow("check failed") << -1 << -1 << 0 << "recovery_code_error";
        QTest::newRow("no phrase: issued at once") << 0 << -1 << 1 << "";
        QTest::newRow("phrase kept on later") << 1 << 0 << 0 << "";
        QTest::newRow("phrase replaced on confirm") << 1 << 1 << 1 << "";
    }
    void recoveryCodeRow() {
        QFETCH(int, has);
        QFETCH(int, answer);
        QFETCH(int, issuedCount);
        QFETCH(QString, snack);
        int checks = 0;
        // The script captures the test's locals by reference, which holds because it is called
        // only while this function runs. A failed check is an empty optional and so differs from
        // false, which means that there is no phrase and one may be issued at once.
        fake->hasRecoveryCodeScript = [&]() -> QCoro::Task<std::optional<bool>> {
            ++checks;
            co_return has < 0 ? std::nullopt : std::optional<bool>(has == 1);
        };
        // The sheet is declared before the model that keeps a pointer to it. Locals are destroyed
        // in reverse order, so the pointer stays valid for the model's whole life.
        RecoveryCodeSheetModel sheet;
        bind(sheet);
        AccountViewModel model;
        bind(model);
        model.setRecoverySheet(&sheet);
        model.openRecoveryCode();
        QCOMPARE(model.reissueAsked(), answer >= 0);
        // After a failed check nothing is open, so a second tap would rightly check again. That
        // row skips this step.
        if (has >= 0) {
            // A second tap while the question or the sheet is up does nothing.
            model.openRecoveryCode();
            QCOMPARE(checks, 1);
        }
        if (answer >= 0)
            model.answerReissue(answer == 1);
        QVERIFY(!model.reissueAsked());
        QCOMPARE(issued, issuedCount);
        // The sheet appears exactly when a phrase was issued. Answering "later" leaves the old
        // phrase in force and opens nothing.
        QCOMPARE(sheet.shown(), issuedCount == 1);
        QCOMPARE(snackBar->isShown() ? snackBar->text() : QString(),
                 snack.isEmpty() ? QString() : language->t(snack));
        if (sheet.shown()) {
            QCOMPARE(sheet.phrase(), QStringLiteral("alpha bravo charlie delta echo"));
            sheet.close();
        }
        // Done: the row works again.
        model.openRecoveryCode();
        // Two checks are right for every row: one from the first tap and one from this tap. The
        // tap in between was either ignored or, after a failed check, not made. A third check
        // would mean that the busy state let it through.
        QCOMPARE(checks, 2);
    }

    // The sheet: nothing issued gives the error; copying takes the shown text; "saved" closes it and
    // forgets the phrase; the link hint leads on to the link sheet.
    void recoverySheet() {
        RecoveryCodeSheetModel sheet;
        bind(sheet);
        issueAnswer.reset();
        // The task of issueAndShow tells how the offer went. It finishes with false at once if
        // nothing was issued, stays pending while the sheet is up, and finishes with true when the
        // sheet closes.
        auto failed = capture(sheet.issueAndShow());
        QVERIFY(failed->done && !*failed->value);
        QVERIFY(!sheet.shown());
        QCOMPARE(snackBar->text(), language->t(QStringLiteral("recovery_code_error")));
        QVERIFY(snackBar->isError());

        issueAnswer = QStringLiteral("1234567812345678");
        auto shown = capture(sheet.issueAndShow());
        QVERIFY(sheet.shown() && !shown->done);
        QCOMPARE(sheet.phrase(), QStringLiteral("1234 5678 1234 5678"));
        // A second offer while one is shown issues nothing.
        auto second = capture(sheet.issueAndShow());
        QVERIFY(second->done && !*second->value);
        // The two calls are the failed attempt at the start and the one that opened the sheet. The
        // refused second offer must not add a third, or a new phrase would be issued while the
        // user is still looking at the first.
        QCOMPARE(issued, 2);
        sheet.copy();
        QCOMPARE(clipboard, QStringLiteral("1234 5678 1234 5678"));
        QCOMPARE(snackBar->text(), language->t(QStringLiteral("recovery_code_copied")));
        QVERIFY(!snackBar->isError());
        sheet.close();
        QVERIFY(shown->done && *shown->value);
        QVERIFY(!sheet.shown());
        QVERIFY(sheet.phrase().isEmpty());

        TelegramLinkSheetModel link;
        bind(link);
        sheet.setLinkSheet(&link);
        auto again = capture(sheet.issueAndShow());
        // Moving on to the link sheet counts as having finished with the phrase: this sheet
        // closes, its waiting caller gets true, and only the link sheet stays up.
        sheet.openLinkSheet();
        QVERIFY(again->done && *again->value);
        QVERIFY(!sheet.shown());
        QVERIFY(link.shown());
        link.dismiss();
    }

    // A sheet destroyed while its caller waits answers false.
    void recoverySheetGoneWhileShown() {
        // The sheet lives on the heap so that it can be destroyed in the middle of the test, while
        // the captured result stays readable. A caller left waiting here would never resume.
        auto sheet = std::make_unique<RecoveryCodeSheetModel>();
        bind(*sheet);
        auto shown = capture(sheet->issueAndShow());
        QVERIFY(sheet->shown());
        sheet.reset();
        QVERIFY(shown->done && !*shown->value);
    }

    // No token: the engine's key (a network key) or the generic one; the sheet stays open.
    void linkTokenFailures_data() {
        QTest::addColumn<QString>("errorKey");
        QTest::addColumn<QString>("snack");
        QTest::newRow("network key") << "error_no_internet"
                                     << "error_no_internet";
        QTest::newRow("no key") << ""
                                << "telegram_link_token_failed";
    }
    void linkTokenFailures() {
        QFETCH(QString, errorKey);
        QFETCH(QString, snack);
        int opened = 0;
        fake->botLinkTokenScript = [&]() -> QCoro::Task<BotLinkTokenResult> {
            // The first member is the error key and the second the token. In the "no key" row both
            // are empty, so the sheet has to take the missing token itself as the failure and
            // choose the generic text.
            co_return BotLinkTokenResult{errorKey.isEmpty() ? std::nullopt : std::optional<QString>(errorKey),
                                         std::nullopt};
        };
        TelegramLinkSheetModel::Backend backend;
        backend.openBot = [&](QString) -> QCoro::Task<bool> {
            ++opened;
            co_return true;
        };
        TelegramLinkSheetModel::setBackendForTests(backend);
        TelegramLinkSheetModel link;
        bind(link);
        auto result = capture(link.show());
        link.openBot();
        QCOMPARE(snackBar->text(), language->t(snack));
        QVERIFY(snackBar->isError());
        // The token is fetched before the bot is opened, so without one the opening step is never
        // reached.
        QCOMPARE(opened, 0);
        QVERIFY(link.shown() && !link.opening() && !link.botOpened());
        link.dismiss();
        QVERIFY(result->done && !*result->value);
    }

    // The bot opened with a fresh token per press; the return to the foreground claims silently, a press
    // claims once however often it is pressed, and a closed sheet ignores later returns.
    void linkClaims() {
        QStringList tokens;
        bool openAnswer = false;
        int claims = 0;
        bool claimAnswer = false;
        std::optional<OneShotEvent> claimGate;
        fake->botLinkTokenScript = [&]() -> QCoro::Task<BotLinkTokenResult> {
            // The number in the token is how many times the bot has been opened so far: t0 on the
            // first press, t1 on the second. If a press reused an earlier token, the list compared
            // below would show t0 twice.
            co_return BotLinkTokenResult{std::nullopt, QStringLiteral("t") + QString::number(tokens.size())};
        };
        TelegramLinkSheetModel::Backend backend;
        backend.openBot = [&](QString token) -> QCoro::Task<bool> {
            tokens << token;
            co_return openAnswer;
        };
        fake->claimScript = [&]() -> QCoro::Task<bool> {
            ++claims;
            if (claimGate) {
                // The wait runs on a copy that shares its state with the original. The test
                // empties the optional right after setting the event, and the waiting coroutine
                // must not depend on the object destroyed there.
                OneShotEvent gate = *claimGate;
                co_await gate.wait();
            }
            co_return claimAnswer;
        };
        TelegramLinkSheetModel::setBackendForTests(backend);
        TelegramLinkSheetModel link;
        bind(link);
        auto result = capture(link.show());

        // The bot could not be opened: no silent claim follows.
        link.openBot();
        QCOMPARE(snackBar->text(), language->t(QStringLiteral("telegram_link_open_failed")));
        QVERIFY(!link.botOpened());
        // The handler is called directly, as if the application had come back to the foreground. A
        // return counts only once the bot was really opened, so the failed attempt above must not
        // lead to a claim.
        link.onApplicationStateChanged(Qt::ApplicationActive);
        QCOMPARE(claims, 0);

        openAnswer = true;
        // The earlier error is removed first, so that a message seen after this point can only
        // come from the steps that follow.
        snackBar->dismiss();
        link.openBot();
        QCOMPARE(tokens, (QStringList{QStringLiteral("t0"), QStringLiteral("t1")}));
        QVERIFY(link.botOpened() && !snackBar->isShown());
        // Back from the bot before pressing Start there: the silent claim fails without a word.
        link.onApplicationStateChanged(Qt::ApplicationActive);
        QCOMPARE(claims, 1);
        QVERIFY(!snackBar->isShown());
        QVERIFY(link.shown());

        // A press says so; two quick presses send one claim.
        claimGate.emplace();
        link.claim();
        link.claim();
        link.onApplicationStateChanged(Qt::ApplicationActive);
        QVERIFY(link.claiming());
        // One claim came from the silent return and one from the first press. The second press and
        // the return to the foreground both find a claim running and add nothing.
        QCOMPARE(claims, 2);
        // The event is set before the optional is emptied, since emptying it first would leave
        // nothing to set and the claim would wait forever. With the gate gone, later claims are
        // answered at once.
        claimGate->set();
        claimGate.reset();
        QVERIFY(!link.claiming());
        QCOMPARE(snackBar->text(), language->t(QStringLiteral("telegram_link_not_yet")));

        claimAnswer = true;
        // A silent claim that succeeds acts like a pressed one: the sheet closes and its caller
        // gets true. The return after that finds a closed sheet, so the count stays at 3.
        link.onApplicationStateChanged(Qt::ApplicationActive);
        QCOMPARE(claims, 3);
        QVERIFY(result->done && *result->value);
        QVERIFY(!link.shown());
        link.onApplicationStateChanged(Qt::ApplicationActive);
        QCOMPARE(claims, 3);
    }

    void lastSeen() {
        QCOMPARE(DevicesViewModel::formatLastSeen(std::nullopt), QString());
        // This time is built in the local zone, so the date is the same wherever the test runs.
        QCOMPARE(DevicesViewModel::formatLastSeen(QDateTime(QDate(2026, 3, 5), QTime(12, 0))),
                 QStringLiteral("05.03.2026"));
        // Shown in local time.
        const QDateTime utc(QDate(2026, 3, 5), QTime(23, 30), QTimeZone::utc());
        // In a zone ahead of UTC by half an hour or more, 23:30 on 5 March is already 6 March. The
        // expected text is therefore computed through local time and not written out.
        QCOMPARE(DevicesViewModel::formatLastSeen(utc),
                 utc.toLocalTime().toString(QStringLiteral("dd.MM.yyyy")));
    }

    void deviceRows() {
        const QDateTime seen(QDate(2026, 3, 5), QTime(12, 0));
        // The four devices cover the ways a row can be put together: everything known, nothing
        // known, only the time, and only the platform. The last name contains markup, which has to
        // come through unchanged as plain text.
        devicesAnswer = {device("a", "Office PC", "windows", seen, true), device("b", "", "", std::nullopt),
                         device("c", "Phone", "", seen), device("d", "<b>Tablet</b>", "android")};
        scriptDevices();
        DevicesViewModel model;
        bind(model);
        QCOMPARE(model.phase(), QStringLiteral("loading"));
        model.start();
        QCOMPARE(model.phase(), QStringLiteral("list"));
        const QString seenText =
            language->t(QStringLiteral("device_last_seen")) + QStringLiteral(" 05.03.2026");
        const QString dot = QStringLiteral(" \u00B7 ");
        QCOMPARE(
            column(model.rows(), "title"),
            (QStringList{QStringLiteral("Office PC") + dot + language->t(QStringLiteral("device_current")),
                         language->t(QStringLiteral("device_unnamed")), QStringLiteral("Phone"),
                         QStringLiteral("<b>Tablet</b>")}));
        // The dot stands only between two parts that both exist. A row with just a platform or
        // just a time has no separator, and a row with neither has an empty detail.
        QCOMPARE(column(model.rows(), "detail"),
                 (QStringList{QStringLiteral("windows") + dot + seenText, QString(), seenText,
                              QStringLiteral("android")}));
        // The current device is never unlinked.
        model.revoke(QStringLiteral("a"));
        QVERIFY(revokes.isEmpty());
    }

    void loadOutcomes_data() {
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("phase");
        QTest::newRow("failed") << true << "failed";
        QTest::newRow("empty") << false << "empty";
    }
    void loadOutcomes() {
        QFETCH(bool, fails);
        QFETCH(QString, phase);
        // When the load doesn't fail it returns the list that init cleared, which gives the
        // "empty" phase. An error must stay distinct from an account without devices.
        devicesFail = fails;
        scriptDevices();
        DevicesViewModel model;
        bind(model);
        model.start();
        QCOMPARE(model.phase(), phase);
        QVERIFY(model.rows().isEmpty());
    }

    // One unlink at a time; success reloads the list, failure (false or a thrown error) keeps it.
    void unlink_data() {
        QTest::addColumn<int>("outcome"); // 1 true, 0 false, -1 throws
        QTest::newRow("unlinked") << 1;
        QTest::newRow("refused") << 0;
        QTest::newRow("request failed") << -1;
    }
    void unlink() {
        QFETCH(int, outcome);
        devicesAnswer = {device("a", "This PC", "windows", std::nullopt, true),
                         device("b", "Laptop", "windows"), device("c", "Phone", "android")};
        // The gate stops the unlink halfway, which makes the running state and the marked row
        // visible to the checks below.
        revokeGate.emplace();
        revokeOutcome = outcome;
        scriptDevices();
        DevicesViewModel model;
        bind(model);
        model.start();
        model.revoke(QStringLiteral("b"));
        QVERIFY(model.revokeRunning());
        QCOMPARE(column(model.rows(), "revoking"),
                 (QStringList{QStringLiteral("false"), QStringLiteral("true"), QStringLiteral("false")}));
        model.revoke(QStringLiteral("c"));
        QCOMPARE(revokes, QStringList{QStringLiteral("b")});
        const int loadsBefore = loads;
        // The device has to leave the scripted list before the gate opens, because the reload runs
        // as soon as the unlink succeeds. Index 1 is "b", the one being unlinked.
        if (outcome == 1)
            devicesAnswer.removeAt(1);
        revokeGate->set();
        QVERIFY(!model.revokeRunning());
        // Only a successful unlink loads the list again. After a refusal or an error the rows stay
        // as they were, all three, and the snack bar reports the failure.
        QCOMPARE(loads, loadsBefore + (outcome == 1 ? 1 : 0));
        QCOMPARE(column(model.rows(), "deviceId"),
                 outcome == 1 ? (QStringList{QStringLiteral("a"), QStringLiteral("c")})
                              : (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
        QCOMPARE(snackBar->isShown(), outcome != 1);
        if (outcome != 1)
            QCOMPARE(snackBar->text(), language->t(QStringLiteral("device_revoke_error")));
    }

    // Over the engine: an unlink posts the device's id and the numeric user id, then the list reloads.
    void unlinkThroughTheEngine() {
        harness->account->signedIn = User(QStringLiteral("777"));
        VpnProvider& engine = harness->engine();
        QVERIFY(finished(engine.tryCachedAutoLogin()));
        harness->account->getAnswer =
            Json{{"devices", Json::array({Json{{"device_id", "here"}, {"current", true}},
                                          Json{{"device_id", "there"}, {"device_name", "Laptop"}}})}};
        harness->account->postAnswer = Json{{"status", "ok"}};
        DevicesViewModel model;
        bind(model);
        // bind has just given the model the fake engine, and this call replaces it while keeping
        // the language and the snack bar. It must come after bind, or the fake would be the one in
        // use.
        model.setEngine(shell.get());
        model.start();
        QCOMPARE(column(model.rows(), "deviceId"),
                 (QStringList{QStringLiteral("here"), QStringLiteral("there")}));
        model.revoke(QStringLiteral("there"));
        // The user id is a string in the engine but must go out as a number. In JSON 777 and "777"
        // aren't equal, so the comparison would catch the wrong type.
        QVERIFY(harness->account->lastPostBody == (Json{{"telegram_id", 777}, {"device_id", "there"}}));
        QVERIFY(harness->account->requests.contains(QStringLiteral("POST /api/user/devices/revoke")));
        // The scripted answer still holds both devices after the unlink, so the rows can't prove
        // the reload. The number of requests does, and it covers the whole test from the sign-in
        // on.
        QCOMPARE(harness->account->requests.count(QStringLiteral("GET /api/user/777/devices")), 3);
    }

    // The navigation's offer after sign-in shows the sheet, and once it closed it is not offered again.
    void navigationOffer() {
        fake->account = User(QStringLiteral("42"));
        fake->hasRecoveryCodeScript = []() -> QCoro::Task<std::optional<bool>> { co_return false; };
        MainNavigationViewModel::Backend backend;
        backend.scheduler = &harness->time;
        backend.store = harness->prefs.get();
        MainNavigationViewModel::setBackendForTests(backend);
        RecoveryCodeSheetModel sheet;
        bind(sheet);
        MainNavigationViewModel nav;
        nav.setEngine(fake.get());
        nav.setRecoverySheet(&sheet);
        auto offer = capture(nav.maybeOfferRecoveryCode());
        QVERIFY(sheet.shown());
        // The mark is stored only after the sheet has closed. Until then the offer counts as still
        // due.
        QVERIFY(!harness->prefs->getBool(QLatin1String(MainNavigationViewModel::kRecoveryPromptShownKey)));
        sheet.close();
        QVERIFY(offer->done);
        QCOMPARE(harness->prefs->getBool(QLatin1String(MainNavigationViewModel::kRecoveryPromptShownKey)),
                 std::optional<bool>(true));
        // The script still says that the account has no phrase, so its answer can't be what holds
        // back a second offer. The stored mark has to do it, and the count of issued phrases stays
        // at 1.
        capture(nav.maybeOfferRecoveryCode());
        QCOMPARE(issued, 1);
    }

private:
    // The models get plain pointers and own none of the three objects. A model bound here
    // therefore has to be gone before cleanup, as a local of the test function is.
    void bind(ScreenViewModel& model) {
        model.setEngine(fake.get());
        model.setLanguage(language.get());
        model.setSnackBar(snackBar.get());
    }
    // This has to be called before the model starts. The scripts read the fields when they run, so
    // a test can still change the answers afterwards, as unlink does before its reload.
    void scriptDevices() {
        fake->fetchDevicesScript = [this]() -> QCoro::Task<QList<Device>> {
            ++loads;
            if (devicesFail)
                throw std::runtime_error("offline");
            // The copy is needed for the same reason as with the phrase: a move would empty the
            // field, and the next load would find no devices.
            const QList<Device> answer = devicesAnswer;
            co_return answer;
        };
        // The id is taken by value so that it lives in the coroutine and survives the wait. It is
        // recorded before the gate, which lets a test see that a request was sent while it is
        // still unanswered.
        fake->revokeDeviceScript = [this](QString id) -> QCoro::Task<bool> {
            revokes << id;
            if (revokeGate) {
                OneShotEvent gate = *revokeGate;
                co_await gate.wait();
            }
            // The outcome is read after the gate has opened, so an error also arrives while the
            // unlink is shown as running.
            if (revokeOutcome < 0)
                throw std::runtime_error("transport");
            co_return revokeOutcome == 1;
        };
    }

    // The engine of the models that bind() binds.
    std::unique_ptr<FakeShellEngine> fake;
    int issued = 0;
    // Empty means that the engine issues no phrase.
    std::optional<QString> issueAnswer;
    QString clipboard;
    QList<Device> devicesAnswer;
    bool devicesFail = false;
    int loads = 0;
    QStringList revokes;
    // While this is empty, an unlink is answered without waiting.
    std::optional<OneShotEvent> revokeGate;
    int revokeOutcome = 1;
};

QTEST_GUILESS_MAIN(AccountViewModelsTest)
#include "test_account_view_models.moc"
