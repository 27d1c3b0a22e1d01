/*
 * Checks how support threads and announcements are read from JSON, using literal documents and a
 * fixed clock. Qt Test runs a slot ending in _data first, and the slot of the same name then runs
 * once per row. In a thread, unusable entries are dropped, while a field of the wrong JSON kind
 * makes the whole read throw TypeError.
 */
#include "base/errors.h"
#include "models/announcement.h"
#include "models/support_thread.h"

#include <QTest>

using namespace tavrin;

namespace {
// Passed in as the current time, so a message without created_at gets a value that can be compared
// exactly.
const QDateTime kNow(QDate(2026, 5, 1), QTime(9, 30), Qt::LocalTime);
}

class SupportModelsTest : public QObject {
    Q_OBJECT
private slots:
    void threadSortsAndSkips() {
        // Six entries go in and three remain: the bare string, the blank body of id 4 and the
        // entry without an id are dropped. The rest arrive as 7, 3, 5 and must come out sorted by
        // id.
        const auto thread = SupportThread::fromJson(json::parse(R"({
            "status": "open", "thread_id": 12,
            "messages": [
                {"id": 7, "direction": "out", "body": "seven", "created_at": "2026-04-01T10:00:00Z"},
                {"id": 3, "direction": "in", "body": " three "},
                "not an object",
                {"id": 4, "body": "   "},
                {"body": "no id"},
                {"id": 5, "direction": "OUT", "body": "five"}
            ]})"),
                                                    kNow);
        QCOMPARE(thread.messages.size(), 3);
        QCOMPARE(thread.messages[0].id, 3);
        QCOMPARE(thread.messages[1].id, 5);
        QCOMPARE(thread.messages[2].id, 7);
        QCOMPARE(thread.messages[0].body, QStringLiteral("three"));
        QCOMPARE(thread.messages[0].createdAt, kNow);                 // missing time is now
        QCOMPARE(thread.messages[1].direction, QStringLiteral("in")); // only exactly "out" is out
        // QDateTime equality compares instants, whatever the machine's zone, so the conversion to
        // local time needs its own check of timeSpec.
        QCOMPARE(thread.messages[2].createdAt, QDateTime(QDate(2026, 4, 1), QTime(10, 0), Qt::UTC));
        QCOMPARE(thread.messages[2].createdAt.timeSpec(), Qt::LocalTime);
        QCOMPARE(thread.status, QStringLiteral("open"));
        QCOMPARE(thread.threadId, 12);
        QCOMPARE(thread.newestOutId(), 7);
    }

    void threadDefaults() {
        const auto thread =
            SupportThread::fromJson(json::parse(R"({"messages":[{"id":2,"body":"hi"}]})"), kNow);
        QCOMPARE(thread.status, QStringLiteral("none"));
        QVERIFY(!thread.threadId);
        QCOMPARE(thread.newestOutId(), 0);
    }

    void wrongKindFailsTheThread_data() {
        QTest::addColumn<QString>("answer");
        QTest::newRow("string id") << R"({"messages":[{"id":"7","body":"x"}]})";
        QTest::newRow("number body") << R"({"messages":[{"id":7,"body":5}]})";
        QTest::newRow("messages not a list") << R"({"messages":{"id":7}})";
        QTest::newRow("answer not an object") << R"([1,2])";
    }
    // The rows are all well-formed JSON, so the throw comes from the kind of a value and not from
    // parsing.
    void wrongKindFailsTheThread() {
        QFETCH(QString, answer);
        QVERIFY_THROWS_EXCEPTION(TypeError, SupportThread::fromJson(json::parse(answer.toUtf8()), kNow));
    }

    void announcement_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("shown");
        QTest::newRow("integer id, body only") << R"({"id":4,"title":"","body":"News"})" << true;
        // Equal in value to 3, yet the written fraction keeps it from counting as an integer id.
        QTest::newRow("fractional id") << R"({"id":3.0,"title":"T","body":"B"})" << false;
        QTest::newRow("string id") << R"({"id":"3","title":"T"})" << false;
        QTest::newRow("no id") << R"({"title":"T"})" << false;
        QTest::newRow("no text") << R"({"id":3,"title":"  ","body":""})" << false;
    }
    void announcement() {
        QFETCH(QString, answer);
        QFETCH(bool, shown);
        QCOMPARE(bool(Announcement::fromJson(json::parse(answer.toUtf8()))), shown);
    }

    void announcementFields() {
        const auto a = Announcement::fromJson(json::parse(R"({"id":9,"title":" Hi ","url":"  "})"));
        QVERIFY(a);
        QCOMPARE(a->title, QStringLiteral("Hi"));
        QVERIFY(a->body.isEmpty());
        QVERIFY(!a->url); // blank url is none
        // A title of the wrong kind throws, whereas an id of the wrong kind only yields no
        // announcement.
        QVERIFY_THROWS_EXCEPTION(TypeError, Announcement::fromJson(json::parse(R"({"id":9,"title":5})")));
    }
};

QTEST_GUILESS_MAIN(SupportModelsTest)
#include "test_support_models.moc"
