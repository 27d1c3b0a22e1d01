// The three route lists against the provider stand-in over real HTTPS: cleaning and storing, the
// answers that clear a list, and every failure (error status, time-out, bad body) keeping it.

#include "runtime/route_lists.h"
#include "services/api_client.h"
#include "support/capture.h"
#include "support/provider_stub.h"
#include "support/test_internet.h"
#include "support/virtual_time.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// capture starts the task and records how it ends, while qWaitFor keeps the event loop turning so
// that replies can come in. The result is true only if the task ended within limitMs and without
// an exception. The error is read after done is true, so a task that is still running gives false
// by the time limit alone.
bool finish(QCoro::Task<void> task, int limitMs = 15000) {
    auto done = capture(std::move(task));
    return QTest::qWaitFor([&] { return done->done; }, limitMs) && !done->error;
}

} // namespace

class RouteListsTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ProviderStub> _stub;
    // Holds the file behind _store, so it has to outlive the store.
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<PreferenceStore> _store;

private slots:
    void init();
    void cleanup();
    void cleansAndStores();
    void absentOrNullListClears_data();
    void absentOrNullListClears();
    void failureKeepsStoredList_data();
    void failureKeepsStoredList();
    void timeOutKeepsStoredListAfterEightSeconds();
    void startRefreshesAllThree();
};

// Qt Test calls this before every test and every data row, so no stored list, scripted rule or
// logged request carries over from one row to the next.
void RouteListsTest::init() {
    TAVRIN_REQUIRE_TEST_INTERNET();
    _stub = std::make_unique<ProviderStub>();
    QVERIFY2(_stub->started(), qPrintable(_stub->error()));
    _dir = std::make_unique<QTemporaryDir>();
    _store = std::make_unique<PreferenceStore>(_dir->filePath(QStringLiteral("preferences.json")));
}

// The store goes before the directory that holds its file.
void RouteListsTest::cleanup() {
    _stub.reset();
    _store.reset();
    _dir.reset();
}

// Domains are trimmed and lower-cased, then invalid ones are dropped: the number, "single" without
// a dot, labels that begin or end with a hyphen, the underscore and the Cyrillic name. " VK.com "
// becomes "vk.com", so the second entry is a duplicate and goes too. Packages are trimmed but keep
// their letter case, may contain an underscore, and may not start with a digit.
void RouteListsTest::cleansAndStores() {
    _stub->seed({{"route_lists",
                  {{"ru-direct",
                    {{"domains",
                      {" VK.com ", "vk.com", 5, "single", "-bad.ru", "bad-.ru", "under_score.ru",
                       "ok-name.RU", "пример.рф", "a.b.c.example"}}}},
                   {"blocked-extra", {{"domains", Json::array({"rutracker.org", "x..y", "rutracker.org"})}}},
                   {"ru-apps",
                    {{"packages",
                      {" ru.Yandex.Search_Plugin ", "1ru.bad", "ru.sberbankmobile", "nodots", "ru..x",
                       "ru.sberbankmobile", true}}}}}}});
    QVERIFY(finish(RuDirectService::refresh(*_store)));
    QVERIFY(finish(BlockedExtraService::refresh(*_store)));
    QVERIFY(finish(RuAppsService::refresh(*_store)));

    // The survivors are stored as compact JSON in the order of their first appearance, so the
    // comparison is sensitive to order and spacing.
    QCOMPARE(_store->getString("remote_ru_direct"),
             QStringLiteral(R"(["vk.com","ok-name.ru","a.b.c.example"])"));
    QCOMPARE(_store->getString("remote_blocked_extra"), QStringLiteral(R"(["rutracker.org"])"));
    QCOMPARE(_store->getString("remote_ru_apps"),
             QStringLiteral(R"(["ru.Yandex.Search_Plugin","ru.sberbankmobile"])"));
    QCOMPARE(RuDirectService::cachedDomains(*_store), (QStringList{"vk.com", "ok-name.ru", "a.b.c.example"}));

    // A plain GET: no session or device header goes with a public list.
    const Json request = _stub->lastRequest(QStringLiteral("/api/ru-direct"));
    QCOMPARE(request["method"], Json("GET"));
    QVERIFY(!request["headers"].contains("authorization"));
    QVERIFY(!request["headers"].contains("x-device-id"));
}

// Both answers are well-formed objects that carry no list. That counts as an empty list, unlike
// the wrong-typed "domains" among the failure rows.
void RouteListsTest::absentOrNullListClears_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("null") << QByteArray(R"({"domains": null})");
    QTest::newRow("absent") << QByteArray(R"({"other": ["x.ru"]})");
}

void RouteListsTest::absentOrNullListClears() {
    QFETCH(QByteArray, answer);
    // Stored beforehand so that "[]" below can only come from the refresh overwriting it.
    _store->setString("remote_ru_direct", QStringLiteral(R"(["keep.ru"])"));
    _stub->seed({{"route_lists", {{"ru-direct", Json::parse(answer.toStdString())}}}});
    QVERIFY(finish(RuDirectService::refresh(*_store)));
    QCOMPARE(_store->getString("remote_ru_direct"), QStringLiteral("[]"));
    QCOMPARE(RuDirectService::cachedDomains(*_store), QStringList());
}

void RouteListsTest::failureKeepsStoredList_data() {
    QTest::addColumn<QByteArray>("rule");
    QTest::newRow("500") << QByteArray(
        R"({"path":"/api/blocked-extra","status":500,"json":{"detail":"boom"}})");
    QTest::newRow("204 without body")
        << QByteArray(R"({"path":"/api/blocked-extra","status":204,"body":""})");
    QTest::newRow("invalid JSON") << QByteArray(
        R"({"path":"/api/blocked-extra","status":200,"body":"{\"domains\":["})");
    QTest::newRow("array body") << QByteArray(
        R"({"path":"/api/blocked-extra","status":200,"json":["x.org"]})");
    QTest::newRow("list of wrong type")
        << QByteArray(R"({"path":"/api/blocked-extra","status":200,"json":{"domains":"x.org"}})");
    QTest::newRow("dropped connection") << QByteArray(R"({"path":"/api/blocked-extra","action":"drop"})");
}

void RouteListsTest::failureKeepsStoredList() {
    QFETCH(QByteArray, rule);
    _store->setString("remote_blocked_extra", QStringLiteral(R"(["keep.org"])"));
    _stub->script(Json::parse(rule.toStdString()));
    // finish also demands that no exception came out: a failed refresh ends normally and just
    // leaves the stored list alone.
    QVERIFY(finish(BlockedExtraService::refresh(*_store)));
    QCOMPARE(_store->getString("remote_blocked_extra"), QStringLiteral(R"(["keep.org"])"));
    QCOMPARE(BlockedExtraService::cachedDomains(*_store), QStringList{"keep.org"});
}

void RouteListsTest::timeOutKeepsStoredListAfterEightSeconds() {
    _store->setString("remote_ru_apps", QStringLiteral(R"(["ru.keep.app"])"));
    _stub->script({{"path", "/api/ru-apps"}, {"action", "stall"}});
    // The limit on the virtual clock, from the moment the request has reached the stand-in.
    VirtualTime time;
    // The refresh is started, not awaited, and takes its time from the virtual clock, so the eight
    // seconds pass only through advance.
    auto run = capture(RuAppsService::refresh(*_store, time));
    QVERIFY(QTest::qWaitFor([&] { return _stub->lastRequest(ApiEndpoints::ruApps).is_object(); }, 10000));
    time.advance(7999ms);
    QVERIFY(!run->done);
    time.advance(1ms);
    // The end is awaited in real time, since the aborted request may need some turns of the event
    // loop to finish.
    QVERIFY(QTest::qWaitFor([&] { return run->done; }, 5000));
    QVERIFY(!run->error);
    QCOMPARE(_store->getString("remote_ru_apps"), QStringLiteral(R"(["ru.keep.app"])"));
}

void RouteListsTest::startRefreshesAllThree() {
    // refreshAllAtStart takes no store, so the shared instance is pointed at the temporary
    // directory first; _store is not used in this test.
    PreferenceStore::useDirectory(_dir->path());
    _stub->control("DELETE", QStringLiteral("/control/requests"));
    RouteLists::refreshAllAtStart();
    PreferenceStore& store = PreferenceStore::instance();
    QVERIFY(!store.contains("remote_ru_apps")); // started, not waited for
    // The call gives the test no task to await, so the appearance of the three keys is the sign
    // that all the refreshes have ended.
    QVERIFY(QTest::qWaitFor(
        [&] {
            return store.contains("remote_ru_apps") && store.contains("remote_blocked_extra") &&
                   store.contains("remote_ru_direct");
        },
        15000));
    QStringList paths;
    for (const Json& r : _stub->requests())
        paths << QString::fromStdString(r["path"].get<std::string>());
    // They run side by side, so they may arrive in any order.
    paths.sort();
    // Comparing the whole list also shows that each address was asked exactly once.
    QCOMPARE(paths, (QStringList{"/api/blocked-extra", "/api/ru-apps", "/api/ru-direct"}));
    // Takes the shared store off the temporary directory before cleanup deletes it.
    PreferenceStore::useDirectory(QString());
}

QTEST_GUILESS_MAIN(RouteListsTest)
#include "test_route_lists.moc"
