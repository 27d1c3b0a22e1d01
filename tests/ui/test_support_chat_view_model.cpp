// The support chat's rules without a window: what each answer of a poll leaves on screen (an empty
// answer never wipes the conversation), the seen marker, sending with its context and its failure that
// puts the text back, closing after the confirmation, and the poll that ends with the screen.

#include <QSignalSpy>
#include <QTest>

#include <memory>

// moc cannot parse the standard headers that these pull in.
#ifndef Q_MOC_RUN
#include "base/completion.h"
#include "support/await_task.h"
#include "support/capture.h"
#include "support/virtual_time.h"
#include "ui/controls/snack_bar.h"
#include "ui/language_provider.h"
#include "ui/screens/support_chat_view_model.h"
#endif

using namespace tavrin;
using namespace tavrin::testing;

Q_DECLARE_METATYPE(tavrin::SupportThread)

namespace {

SupportMessage message(std::int64_t id, const char* direction, const char* body = "text") {
    return SupportMessage{id, QString::fromLatin1(direction), QString::fromLatin1(body),
                          QDateTime(QDate(2026, 3, 4), QTime(9, 5), Qt::LocalTime)};
}

SupportThread conversation(QList<SupportMessage> messages, const char* status = "open") {
    return SupportThread{std::move(messages), QString::fromLatin1(status), 1};
}

QList<std::int64_t> idsOf(const SupportMessageList& list) {
    QList<std::int64_t> ids;
    for (const SupportMessage& m : list.messages())
        ids << m.id;
    return ids;
}

} // namespace

class SupportChatViewModelTest : public QObject {
    Q_OBJECT

    std::unique_ptr<VirtualTime> _time;
    std::unique_ptr<LanguageProvider> _language;
    std::unique_ptr<AppSnackBar> _snack;

    // The provider as the chat sees it.
    QList<SupportThread> _answers; // the next fetches, in order; then _thread
    SupportThread _thread;
    int _fetches = 0;
    // While set, each fetch waits for its own answer here, so polls overlap.
    bool _holdFetches = false;
    QList<Completion<SupportThread>> _heldFetches;
    QList<std::pair<QString, Json>> _sent;
    std::optional<std::int64_t> _sendResult = 42;
    std::optional<Completion<std::optional<std::int64_t>>> _sendGate;
    bool _closeResult = true;
    int _closes = 0;
    QList<std::int64_t> _seen;
    int _telegram = 0;

    std::unique_ptr<SupportChatViewModel> makeModel(bool start = true) {
        SupportChatViewModel::Backend backend;
        backend.fetchThread = [this]() -> QCoro::Task<SupportThread> {
            ++_fetches;
            if (_holdFetches) {
                _heldFetches.append(Completion<SupportThread>());
                auto wait = _heldFetches.last().wait();
                co_return co_await wait;
            }
            co_return _answers.isEmpty() ? _thread : _answers.takeFirst();
        };
        backend.send = [this](QString text, Json meta) -> QCoro::Task<std::optional<std::int64_t>> {
            _sent.append({text, meta});
            if (_sendGate) {
                auto wait = _sendGate->wait();
                co_return co_await wait;
            }
            co_return _sendResult;
        };
        backend.close = [this]() -> QCoro::Task<bool> {
            ++_closes;
            co_return _closeResult;
        };
        backend.markSeenOutId = [this](std::int64_t id) -> QCoro::Task<void> {
            _seen << id;
            co_return;
        };
        backend.openTelegram = [this]() -> QCoro::Task<bool> {
            ++_telegram;
            co_return true;
        };
        backend.scheduler = _time.get();
        SupportChatViewModel::setBackendForTests(backend);
        auto model = std::make_unique<SupportChatViewModel>();
        SupportChatViewModel::setBackendForTests(std::nullopt);
        model->setLanguage(_language.get());
        model->setSnackBar(_snack.get());
        if (start)
            model->start();
        return model;
    }

private slots:
    void init() {
        _snack.reset(); // it holds a timer of the previous clock
        _time = std::make_unique<VirtualTime>();
        _language = std::make_unique<LanguageProvider>();
        _language->setLanguage(QStringLiteral("en"));
        _snack = std::make_unique<AppSnackBar>(*_time);
        _answers.clear();
        _thread = SupportThread{};
        _fetches = 0;
        _holdFetches = false;
        _heldFetches.clear();
        _sent.clear();
        _sendResult = 42;
        _sendGate.reset();
        _closeResult = true;
        _closes = 0;
        _seen.clear();
        _telegram = 0;
    }

    // Two polls in a row: what the second answer leaves on screen after the first.
    void pollAnswers_data() {
        QTest::addColumn<SupportThread>("first");
        QTest::addColumn<SupportThread>("second");
        QTest::addColumn<QList<std::int64_t>>("ids");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QList<std::int64_t>>("seen");
        QTest::addColumn<int>("scrolls");
        const SupportThread shown = conversation({message(1, "in"), message(2, "out")});
        QTest::newRow("a reply arrives")
            << shown << conversation({message(1, "in"), message(2, "out"), message(5, "out")})
            << QList<std::int64_t>{1, 2, 5} << "open" << QList<std::int64_t>{2, 5} << 2;
        // A failed fetch answers the empty thread: the conversation stays.
        QTest::newRow("failed fetch keeps the conversation")
            << shown << SupportThread{} << QList<std::int64_t>{1, 2} << "open" << QList<std::int64_t>{2} << 1;
        QTest::newRow("nothing new: no scroll")
            << shown << shown << QList<std::int64_t>{1, 2} << "open" << QList<std::int64_t>{2, 2} << 1;
        QTest::newRow("only the user's own messages mark nothing seen")
            << conversation({message(1, "in")}) << conversation({message(1, "in"), message(3, "in")})
            << QList<std::int64_t>{1, 3} << "open" << QList<std::int64_t>{} << 2;
        QTest::newRow("closed elsewhere")
            << shown << conversation(shown.messages, "closed") << QList<std::int64_t>{1, 2} << "closed"
            << QList<std::int64_t>{2, 2} << 1;
        QTest::newRow("no conversation yet") << SupportThread{} << SupportThread{} << QList<std::int64_t>{}
                                             << "none" << QList<std::int64_t>{} << 0;
    }
    void pollAnswers() {
        QFETCH(SupportThread, first);
        QFETCH(SupportThread, second);
        QFETCH(QList<std::int64_t>, ids);
        QFETCH(QString, status);
        QFETCH(QList<std::int64_t>, seen);
        QFETCH(int, scrolls);
        _answers = {first, second};
        auto model = makeModel(false);
        QSignalSpy scroll(model.get(), &SupportChatViewModel::scrollToEndRequested);
        QVERIFY(model->isLoading());
        QVERIFY(!model->emptyHintShown());
        model->start();
        QVERIFY(!model->isLoading());
        _time->advance(SupportChatViewModel::kPollInterval);
        QCOMPARE(_fetches, 2);
        QCOMPARE(idsOf(*model->messages()), ids);
        QCOMPARE(model->status(), status);
        QCOMPARE(_seen, seen);
        QCOMPARE(scroll.size(), scrolls);
        QCOMPARE(model->emptyHintShown(), ids.isEmpty());
        QCOMPARE(model->closeShown(), status == QLatin1String("open"));
        QCOMPARE(model->closedBannerShown(), status == QLatin1String("closed"));
    }

    // Polls overlap: the timer's poll is still out when a send's refresh starts and answers first. The
    // older answer, which lacks the message just sent, is dropped; a later poll applies again.
    void olderAnswerArrivingLateIsDropped() {
        _thread = conversation({message(1, "in")});
        auto model = makeModel();
        _holdFetches = true;
        _time->advance(SupportChatViewModel::kPollInterval);
        auto refresh = capture(model->refreshNow());
        QCOMPARE(_heldFetches.size(), 2);
        _heldFetches[1].complete(conversation({message(1, "in"), message(2, "in", "sent")}));
        QVERIFY(refresh->done);
        QCOMPARE(idsOf(*model->messages()), (QList<std::int64_t>{1, 2}));
        _heldFetches[0].complete(conversation({message(1, "in")}));
        QCOMPARE(idsOf(*model->messages()), (QList<std::int64_t>{1, 2}));
        _holdFetches = false;
        _thread = conversation({message(1, "in"), message(2, "in", "sent"), message(3, "out", "reply")});
        _time->advance(SupportChatViewModel::kPollInterval);
        QCOMPARE(idsOf(*model->messages()), (QList<std::int64_t>{1, 2, 3}));
    }

    // A message without a readable time is read with the time of each fetch; the first time shown is
    // kept for the same message (id and body), so polls neither reset the list nor move its times. A
    // message whose body changed is a new one and takes the new time.
    void timesStayAcrossPolls() {
        auto at = [](int minute) { return QDateTime(QDate(2026, 3, 4), QTime(9, minute), Qt::LocalTime); };
        auto thread = [](QDateTime first, QDateTime second, const char* body) {
            return conversation(
                {SupportMessage{1, QStringLiteral("in"), QStringLiteral("hello"), first},
                 SupportMessage{2, QStringLiteral("out"), QString::fromLatin1(body), second}});
        };
        _answers = {thread(at(5), at(5), "reply"), thread(at(6), at(6), "reply"),
                    thread(at(7), at(7), "edited")};
        auto model = makeModel();
        SupportMessageList* list = model->messages();
        QSignalSpy reset(list, &QAbstractItemModel::modelReset);
        QSignalSpy scroll(model.get(), &SupportChatViewModel::scrollToEndRequested);
        _time->advance(SupportChatViewModel::kPollInterval);
        QCOMPARE(reset.size(), 0);
        QCOMPARE(scroll.size(), 0);
        QCOMPARE(list->messages().at(0).createdAt, at(5));
        QCOMPARE(list->messages().at(1).createdAt, at(5));
        _time->advance(SupportChatViewModel::kPollInterval);
        QCOMPARE(list->messages().at(0).createdAt, at(5));
        QCOMPARE(list->messages().at(1).body, QStringLiteral("edited"));
        QCOMPARE(list->messages().at(1).createdAt, at(7));
    }

    // A continued conversation appends rows, so the list keeps its place; any other change resets it.
    void listAppendsWhatContinues() {
        SupportMessageList list;
        QSignalSpy inserted(&list, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(&list, &QAbstractItemModel::modelReset);
        list.replace({message(1, "in")});
        list.replace({message(1, "in"), message(2, "out", "reply")});
        QCOMPARE(inserted.size(), 2);
        QCOMPARE(inserted.last().at(1).toInt(), 1);
        list.replace({message(2, "out", "reply")});
        QCOMPARE(reset.size(), 1);
        const QModelIndex row = list.index(0);
        QCOMPARE(list.data(row, SupportMessageList::BodyRole).toString(), QStringLiteral("reply"));
        QCOMPARE(list.data(row, SupportMessageList::FromUserRole).toBool(), false);
        QCOMPARE(list.data(row, SupportMessageList::TimeRole).toString(), QStringLiteral("09:05"));
    }

    void sendCarriesTheTextAndItsContext() {
        auto model = makeModel();
        model->setInput(QStringLiteral("  my tunnel drops \n"));
        _thread = conversation({message(42, "in", "my tunnel drops")});
        const int fetches = _fetches;
        resultOf(model->sendNow());
        QCOMPARE(_sent.size(), 1);
        QCOMPARE(_sent[0].first, QStringLiteral("my tunnel drops"));
        QCOMPARE(json::dump(_sent[0].second),
                 QByteArray(R"({"app_version":"1.1.13","platform":"windows","vpn_state":"disconnected"})"));
        QCOMPARE(model->input(), QString());
        QVERIFY(!model->isSending());
        QCOMPARE(model->status(), QStringLiteral("open"));
        QCOMPARE(_fetches, fetches + 1); // refreshed after the send
        QCOMPARE(idsOf(*model->messages()), (QList<std::int64_t>{42}));
        QVERIFY(!_snack->isShown());
    }

    void blankTextIsNotSent() {
        auto model = makeModel();
        model->setInput(QStringLiteral(" \n\t "));
        resultOf(model->sendNow());
        QVERIFY(_sent.isEmpty());
        QCOMPARE(model->input(), QStringLiteral(" \n\t "));
    }

    // While the first send waits: the input is clear, a second send is refused, and what the user
    // types meanwhile survives the failure after the text that comes back.
    void failedSendPutsTheTextBack() {
        _sendGate.emplace();
        auto model = makeModel();
        model->setInput(QStringLiteral("first"));
        model->send();
        QVERIFY(model->isSending());
        QCOMPARE(model->input(), QString());
        model->setInput(QStringLiteral("second"));
        model->send();
        QCOMPARE(_sent.size(), 1);
        _sendGate->complete(std::nullopt);
        QVERIFY(!model->isSending());
        QCOMPARE(model->input(), QStringLiteral("first\nsecond"));
        QCOMPARE(_snack->text(), QStringLiteral("Could not send. Check your connection and try again."));
        QVERIFY(_snack->isError());
        QCOMPARE(model->status(), QStringLiteral("none"));
    }

    void closeAsksFirst_data() {
        QTest::addColumn<bool>("yes");
        QTest::addColumn<bool>("closeResult");
        QTest::addColumn<int>("closes");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("snack");
        QTest::newRow("dismissed") << false << true << 0 << "open" << QString();
        QTest::newRow("confirmed") << true << true << 1 << "closed" << QString();
        QTest::newRow("confirmed, server refuses")
            << true << false << 1 << "open"
            << QStringLiteral("Could not close the conversation. Please try again.");
    }
    void closeAsksFirst() {
        QFETCH(bool, yes);
        QFETCH(bool, closeResult);
        QFETCH(int, closes);
        QFETCH(QString, status);
        QFETCH(QString, snack);
        _thread = conversation({message(1, "in")});
        _closeResult = closeResult;
        auto model = makeModel();
        QVERIFY(model->closeShown());
        model->requestClose();
        QVERIFY(model->closeConfirmOpen());
        QCOMPARE(_closes, 0);
        if (closeResult) // the server's answer after the close
            _thread = conversation({message(1, "in")}, "closed");
        model->answerClose(yes);
        QVERIFY(!model->closeConfirmOpen());
        QVERIFY(!model->isClosing());
        QCOMPARE(_closes, closes);
        QCOMPARE(model->status(), status);
        QCOMPARE(model->closedBannerShown(), status == QLatin1String("closed"));
        QCOMPARE(_snack->isShown() ? _snack->text() : QString(), snack);
        // A late second answer of the same dialog does nothing.
        model->answerClose(true);
        QCOMPARE(_closes, closes);
    }

    void pollEndsWithTheScreen() {
        auto model = makeModel();
        _time->advance(SupportChatViewModel::kPollInterval * 3);
        QCOMPARE(_fetches, 4);
        model.reset();
        QCOMPARE(_time->pendingTimers(), 0);
        _time->advance(SupportChatViewModel::kPollInterval * 2);
        QCOMPARE(_fetches, 4);
    }

    // A send whose answer comes after the screen closed touches nothing.
    void sendAnsweredAfterTheScreenClosed() {
        _sendGate.emplace();
        auto model = makeModel();
        model->setInput(QStringLiteral("hello"));
        model->send();
        model.reset();
        _sendGate->complete(std::nullopt);
        QVERIFY(!_snack->isShown());
    }

    void telegramLink() {
        auto model = makeModel();
        model->openTelegram();
        QCOMPARE(_telegram, 1);
    }
};

QTEST_GUILESS_MAIN(SupportChatViewModelTest)
#include "test_support_chat_view_model.moc"
