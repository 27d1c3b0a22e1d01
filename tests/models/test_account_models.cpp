/*
 * Feeds literal JSON answers to User::fromJson and Device::fromJson and checks what they take from
 * them. The user cases run from a table that pairs an answer with the id it must give; an empty id
 * turns the row into a check of the FormatError and its message. A device without a usable id
 * gives an empty result instead of an exception.
 */
#include "base/errors.h"
#include "models/device.h"
#include "models/user.h"

#include <QTest>

using namespace tavrin;

class AccountModelsTest : public QObject {
    Q_OBJECT
private slots:
    void userFromAnswer_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("id"); // empty: "Missing telegram_id"
        QTest::newRow("top level") << R"({"telegram_id":"42"})"
                                   << "42";
        QTest::newRow("number id") << R"({"telegram_id":123456789012})"
                                   << "123456789012";
        // Both objects hold an id, so the result 1 shows which is asked first.
        QTest::newRow("user wins over data") << R"({"user":{"id":1},"data":{"id":2}})"
                                             << "1";
        QTest::newRow("data object") << R"({"data":{"telegramId":"7"}})"
                                     << "7";
        // A user value of the wrong kind is passed over without an error, and the top level
        // supplies 5.
        QTest::newRow("user not an object") << R"({"user":"x","telegram_id":5})"
                                            << "5";
        // telegram_id wins though it is written last: the position in the answer does not matter.
        QTest::newRow("alias order") << R"({"id":3,"telegramId":2,"telegram_id":1})"
                                     << "1";
        QTest::newRow("null passes to next") << R"({"telegram_id":null,"id":9})"
                                             << "9";
        // Unlike null, a blank string ends the search: the usable id 9 is not tried and the answer
        // fails.
        QTest::newRow("blank id") << R"({"telegram_id":"  ","id":9})"
                                  << "";
        QTest::newRow("no id") << R"({"name":"x"})"
                               << "";
    }
    void userFromAnswer() {
        QFETCH(QString, answer);
        QFETCH(QString, id);
        const Json json = json::parse(answer.toUtf8());
        if (id.isEmpty()) {
            try {
                User::fromJson(json);
                // Reached only if fromJson returned.
                QFAIL("must fail");
            } catch (const FormatError& e) {
                QCOMPARE(e.message(), QStringLiteral("Missing telegram_id"));
            }
        } else {
            QCOMPARE(User::fromJson(json).telegramId(), id);
        }
    }

    void userAnswerOfWrongKind() { QVERIFY_THROWS_EXCEPTION(TypeError, User::fromJson(Json::array())); }

    void deviceFromJson() {
        const auto device = Device::fromJson(json::parse(
            R"({"deviceId":" d-1 ","device_name":"Laptop","platform":"windows","lastSeenAt":"2026-03-01T10:00:00Z","is_current":true})"));
        QVERIFY(device);
        QCOMPARE(device->deviceId, QStringLiteral("d-1"));
        QCOMPARE(device->name, QStringLiteral("Laptop"));
        QCOMPARE(device->lastSeenAt, QDateTime(QDate(2026, 3, 1), QTime(10, 0), Qt::UTC));
        QVERIFY(device->isCurrent);

        // A numeric id becomes text, and an unreadable time leaves lastSeenAt unset without
        // costing the device.
        const auto sparse =
            Device::fromJson(json::parse(R"({"device_id":17,"last_seen_at":"yesterday","current":"true"})"));
        QVERIFY(sparse);
        QCOMPARE(sparse->deviceId, QStringLiteral("17"));
        QVERIFY(!sparse->lastSeenAt);
        QVERIFY(!sparse->isCurrent); // only the JSON value true counts
        QVERIFY(!Device::fromJson(json::parse(R"({"device_id":"  ","name":"x"})")));
    }
};

QTEST_GUILESS_MAIN(AccountModelsTest)
#include "test_account_models.moc"
