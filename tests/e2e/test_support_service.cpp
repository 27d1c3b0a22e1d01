// Support chat, the unread marker and announcements against the provider stand-in.

#include "services/announcement_service.h"
#include "services/device_identity_service.h"
#include "services/push_service.h"
#include "services/support_service.h"
#include "services/update_service.h"
#include "support/await_task.h"
#include "support/client_sandbox.h"
#include "support/json_text.h"
#include "support/provider_stub.h"
#include "support/test_internet.h"
#include "support/virtual_time.h"

#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {} // namespace

class SupportServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ProviderStub> _stub;
    // Keeps the client's stored state, such as the seen marker and the preferences, apart for each
    // test.
    std::unique_ptr<ClientSandbox> _sandbox;
    std::unique_ptr<ApiClient> _api;
    // Built on *_api, so it must be released before _api.
    std::unique_ptr<SupportService> _support;

    // Asks the client's own service, so the id is the one that the client puts into its requests.
    QString deviceId() { return resultOf(DeviceIdentityService::getOrCreateDeviceId()); }
    void reply(const QString& body) {
        _stub->control("POST", QStringLiteral("/control/support/reply"),
                       {{"device_id", json::toStd(deviceId())}, {"body", json::toStd(body)}});
    }

private slots:
    void init() {
        TAVRIN_START_PROVIDER_STUB(_stub);
        _sandbox = std::make_unique<ClientSandbox>();
        _api = std::make_unique<ApiClient>();
        _support = std::make_unique<SupportService>(*_api);
    }
    // Released in the reverse order of init, so nothing outlives what it refers to.
    void cleanup() {
        _support.reset();
        _api.reset();
        _sandbox.reset();
        _stub.reset();
    }

    // Follows one conversation through its states: "none" before the first message, "open" once
    // there is one, "closed" after close. Unread depends on the newest support reply being past
    // the stored marker, so it turns true with each reply and false again once that reply is
    // marked.
    void conversationAndTheSeenMarker() {
        QCOMPARE(resultOf(_support->fetchThread()).status, QStringLiteral("none"));
        QVERIFY(!resultOf(_support->hasUnread()));

        // The text has blanks at both ends to show that it is trimmed before sending. The result
        // is the id of the new message, empty on failure.
        const auto sent = resultOf(_support->send(QStringLiteral("  my tunnel drops  ")));
        QVERIFY(sent && *sent > 0);
        const Json request = _stub->lastRequest(QStringLiteral("/api/support/send"))["json"];
        QCOMPARE(text(request["text"]), "my tunnel drops");
        QCOMPARE(text(request["device_id"]), deviceId());
        QVERIFY(!request.contains("meta"));        // an empty meta map is not sent
        QVERIFY(!resultOf(_support->hasUnread())); // the user's own message is no reply

        reply(QStringLiteral("Which country?"));
        QVERIFY(resultOf(_support->hasUnread()));
        const SupportThread thread = resultOf(_support->fetchThread());
        QCOMPARE(thread.status, QStringLiteral("open"));
        QVERIFY(thread.threadId);
        // The user's message comes first and the reply second, so index 1 is the reply.
        QCOMPARE(thread.messages.size(), 2);
        QCOMPARE(thread.messages[1].direction, QStringLiteral("out"));
        resultOf(SupportService::markSeenOutId(SupportService::newestOutId(thread)));
        QVERIFY(!resultOf(_support->hasUnread()));
        // hasUnread asks only for what came after the seen reply.
        QVERIFY(text(_stub->requests().back()["query"])
                    .contains("after=" + QString::number(thread.newestOutId())));

        reply(QStringLiteral("Try another transport"));
        QVERIFY(resultOf(_support->hasUnread()));

        // The marker never moves back.
        resultOf(SupportService::markSeenOutId(9));
        // Both calls give an id below the 9 just stored, and neither may lower it.
        resultOf(SupportService::markSeenOutId(5));
        resultOf(SupportService::markSeenOutId(0));
        QCOMPARE(resultOf(SupportService::lastSeenOutId()), std::max<std::int64_t>(9, thread.newestOutId()));

        QVERIFY(resultOf(_support->close()));
        QCOMPARE(resultOf(_support->fetchThread()).status, QStringLiteral("closed"));
    }

    void messagesAreOrderedAndCleaned() {
        // The messages come out of order on purpose, and the one with id 6 has only blanks as its
        // body. Sorting by id and dropping the blank one leaves 3, 5, 7.
        _stub->script(
            {{"path", "/api/support/thread"},
             {"json",
              {{"status", "open"},
               {"thread_id", 4},
               {"messages",
                {{{"id", 7}, {"direction", "out"}, {"body", "c"}},
                 {{"id", 3}, {"direction", "in"}, {"body", "a"}, {"created_at", "2026-01-02T03:04:05Z"}},
                 {{"id", 6}, {"body", "   "}},
                 {{"id", 5}, {"direction", "out"}, {"body", "b"}}}}}}});
        const SupportThread thread = resultOf(_support->fetchThread());
        QList<std::int64_t> ids;
        for (const auto& m : thread.messages)
            ids << m.id;
        QCOMPARE(ids, (QList<std::int64_t>{3, 5, 7}));
        // The highest id among the "out" messages 5 and 7, the value that markSeenOutId is meant
        // to receive.
        QCOMPARE(thread.newestOutId(), 7);
    }

    void failuresGiveNeutralResults() {
        // The wildcard makes every support call fail alike.
        _stub->script({{"path", "/api/support/*"}, {"status", 500}, {"json", {{"detail", "down"}}}});
        // No failure comes out as an exception: the thread is empty with status "none", send gives
        // no id, and close and hasUnread give false. A caller therefore cannot tell a failed fetch
        // from an empty conversation.
        const SupportThread thread = resultOf(_support->fetchThread());
        QVERIFY(thread.messages.isEmpty());
        QCOMPARE(thread.status, QStringLiteral("none"));
        QVERIFY(!resultOf(_support->send(QStringLiteral("x"))));
        QVERIFY(!resultOf(_support->close()));
        QVERIFY(!resultOf(_support->hasUnread()));
        // A blank text sends nothing at all.
        _stub->control("DELETE", QStringLiteral("/control/requests"));
        QVERIFY(!resultOf(_support->send(QStringLiteral("   "))));
        // The log was emptied just before, so a single request would show here.
        QVERIFY(_stub->requests().empty());
        // A member of the wrong kind fails the whole fetch.
        _stub->control("DELETE", QStringLiteral("/control/rules"));
        // The id is text where a number is expected. The rule with status 500 has been removed
        // first, so the empty result comes from this body and not from the old failure.
        _stub->script(
            {{"path", "/api/support/thread"}, {"json", {{"messages", {{{"id", "1"}, {"body", "x"}}}}}}});
        QVERIFY(resultOf(_support->fetchThread()).messages.isEmpty());
    }

    // The counterpart of the empty map in the conversation test: a map with content is sent under
    // "meta" as it is.
    void metaGoesWithTheMessage() {
        resultOf(_support->send(QStringLiteral("hi"), Json{{"app_version", "1.1.13"}}));
        QCOMPARE(text(_stub->lastRequest(QStringLiteral("/api/support/send"))["json"]["meta"]["app_version"]),
                 "1.1.13");
    }

    // The rules leave out the path, which the test adds. Only the row with an integer id gives an
    // announcement, and an empty title does not hide it because the body has text.
    void announcements_data() {
        QTest::addColumn<QString>("rule"); // empty: the stand-in's own answer
        QTest::addColumn<bool>("shown");
        QTest::newRow("none") << "" << false;
        QTest::newRow("integer id, body only")
            << R"({"json":{"id":4,"title":"","body":"Maintenance tonight","url":"https://tavrin.test/news"}})"
            << true;
        // Sent as raw body text, so that the id goes out written as 3.0. An id with a fraction
        // part is refused even when its value is whole.
        QTest::newRow("fractional id")
            << QString::fromStdString(
                   Json{{"body", R"({"id":3.0,"title":"T"})"}, {"content_type", "application/json"}}.dump())
            << false;
        QTest::newRow("id as text") << R"({"json":{"id":"7","title":"T"}})" << false;
        QTest::newRow("title of the wrong kind") << R"({"json":{"id":7,"title":5}})" << false;
        QTest::newRow("not JSON") << R"({"body":"<html>","content_type":"text/html"})" << false;
        // The body alone would be acceptable, so here it is the status that rejects it.
        QTest::newRow("server error") << R"({"status":503,"json":{"id":4,"title":"T"}})" << false;
    }
    void announcements() {
        QFETCH(QString, rule);
        QFETCH(bool, shown);
        if (!rule.isEmpty()) {
            Json r = json::parse(rule.toUtf8());
            r["path"] = "/api/announcement";
            _stub->script(r);
        }
        const auto announcement = resultOf(AnnouncementService::fetch());
        QCOMPARE(bool(announcement), shown);
        if (announcement) {
            // These values belong to the one row that is shown; another shown row would need its
            // own expected values.
            QCOMPARE(announcement->id, 4);
            QCOMPARE(announcement->body, QStringLiteral("Maintenance tonight"));
            QCOMPARE(announcement->url, std::optional<QString>(QStringLiteral("https://tavrin.test/news")));
        }
        // Fetched without the session's headers.
        const Json seen = _stub->lastRequest(QStringLiteral("/api/announcement"));
        QVERIFY(!seen["headers"].contains("authorization"));
    }

    void announcementFetchGivesUpAfterEightSeconds() {
        _stub->script({{"path", "/api/announcement"}, {"action", "stall"}});
        VirtualTime time;
        auto fetch = capture(AnnouncementService::fetch(time));
        // Real time for the request to get under way while the virtual clock stands still.
        QTest::qWait(200);
        time.advance(7999ms);
        QVERIFY(!fetch->done);
        time.advance(1ms);
        // There is no wait after the last millisecond, so the fetch has to end within advance
        // itself. The outer value is set, meaning that the task returned normally, and the
        // optional inside is empty, meaning no announcement.
        QVERIFY(fetch->done && fetch->value && !*fetch->value);
    }

    // Dismissal is kept by id: hiding 4 leaves 5 visible. It also leaves the refresh signal at 0,
    // so dismissing does not ask for a new fetch.
    void dismissalAndPreferences() {
        QVERIFY(!resultOf(AnnouncementService::isDismissed(4)));
        resultOf(AnnouncementService::markDismissed(4));
        QVERIFY(resultOf(AnnouncementService::isDismissed(4)));
        QVERIFY(!resultOf(AnnouncementService::isDismissed(5)));
        QCOMPARE(AnnouncementService::refreshSignal().value(), 0);

        QVERIFY(!resultOf(PushService::isEnabled()));
        // Written straight into the sandbox's preferences, which shows the key that isEnabled
        // reads. Before it was set, the answer was false.
        _sandbox->prefs().setBool(QStringLiteral("push_enabled"), true);
        QVERIFY(resultOf(PushService::isEnabled()));
        QVERIFY(!resultOf(UpdateService::autoCheckIfDue()));
    }
};

// Runs the tests with an event loop but without a GUI. The moc file is included after it because
// the class with Q_OBJECT is declared in this source and not in a header.
QTEST_GUILESS_MAIN(SupportServiceTest)
#include "test_support_service.moc"
