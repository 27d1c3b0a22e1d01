// The provider stand-in over real HTTPS: every path answers in the shape the client reads, sessions and
// revocation behave as the provider's, and scripted rules and the request record work.

#include "support/json_text.h"
#include "support/provider_stub.h"
#include "support/test_internet.h"
#include "test_world.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// Each test drives the stub as a client would, through call(), which sends one HTTPS request,
// waits for the reply and hands back status, network error and parsed body as an Answer. State
// builds up inside the stub during a test, so the order of calls matters: tokens, ids and phrases
// from earlier answers feed the later requests. seed(), script() and control() change that state
// from the test's side between requests. init() starts a stub before every test function and
// cleanup() drops it after, so the tests do not lean on each other's accounts or rules.
struct Answer {
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    Json body;
};

// Blocks the test but keeps the event loop turning until the reply is finished. A null body is
// sent as no bytes at all, while Json::object() is sent as "{}". The manager lives for one call,
// so no cookies or cached connections pass from one request to the next.
Answer call(const QByteArray& method, const QString& url, const Json& body = Json(),
            const QString& token = {}) {
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!token.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    // Declared after the manager, so it is destroyed first; a QObject deleted before its parent
    // leaves the parent's child list and is not deleted twice.
    std::unique_ptr<QNetworkReply> reply(
        manager.sendCustomRequest(request, method, body.is_null() ? QByteArray() : json::dump(body)));
    // After 15 seconds without an end the answer is a default one: status 0, NoError and a null
    // body. A check of the status then fails, but a check for NoError would not.
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, 15000))
        return {};
    // Without an HTTP response the status attribute is invalid and becomes 0. Parsing runs with
    // exceptions off, so a body that is not JSON gives a discarded value instead of a throw.
    return {reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->error(),
            Json::parse(reply->readAll().toStdString(), nullptr, false)};
}

// Base of the API addresses; the signed manifest is read from the cdn host instead.
const QString kApi = QStringLiteral("https://api.tavrin.test");

} // namespace

class ProviderStubTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ProviderStub> _stub;

private slots:
    // Qt Test runs this before each test function, so a rule or seed left over in one test cannot
    // change the next.
    void init() { TAVRIN_START_PROVIDER_STUB(_stub); }
    void cleanup() { _stub.reset(); }

    void accountRoadFromSignInToRevocation() {
        const Answer anon =
            call("POST", kApi + "/api/auth/anon",
                 {{"device_id", "dev_a"}, {"device_name", "Windows PC"}, {"platform", "windows"}});
        QCOMPARE(anon.status, 200);
        // The id arrives as a JSON number and goes into the paths as text; reading it as long long
        // keeps ids beyond 32 bits whole.
        const QString id = QString::number(anon.body["telegram_id"].get<long long>());
        const QString token = text(anon.body["session_token"]);
        QVERIFY(anon.body.contains("session_expires_at"));

        QCOMPARE(call("GET", kApi + "/api/user/" + id, {}, token).body["telegram_id"].get<long long>(),
                 id.toLongLong());
        const Answer devices = call("GET", kApi + "/api/user/" + id + "/devices", {}, token);
        // Json::size() returns size_t, and QCOMPARE wants the same type on both sides, hence the
        // cast.
        QCOMPARE(devices.body["devices"].size(), size_t(1));
        QCOMPARE(text(devices.body["devices"][0]["current"]), "true");
        QCOMPARE(text(call("GET", kApi + "/api/user/" + id + "/recovery-code", {}, token).body["has_code"]),
                 "false");
        // Issuing comes after the has_code check on purpose: the same account must report "false"
        // until a phrase has been issued.
        const Answer issued =
            call("POST", kApi + "/api/user/" + id + "/recovery-code/issue", Json::object(), token);
        // split() keeps empty parts, so five also means single spaces between the words: a doubled
        // space would give six.
        QCOMPARE(text(issued.body["recovery_phrase"]).split(' ').size(), 5);
        const Answer config =
            call("GET", kApi + "/api/config/" + id + "?platform=windows&app_version=1.1.13&app_build=64", {},
                 token);
        QVERIFY(config.body["endpoints"].is_array());

        // Someone else's account, and a session without a token.
        QCOMPARE(call("GET", kApi + "/api/user/999", {}, token).status, 403);
        // With the token left out, call() sends no Authorization header. That is a 401, unlike the
        // 403 above, where the session is valid but the account is another's.
        QCOMPARE(call("GET", kApi + "/api/user/" + id).status, 401);

        // A recovery login from a second device, which then revokes the first.
        const Answer second = call("POST", kApi + "/api/auth/recovery-login",
                                   {{"code", issued.body["recovery_phrase"]}, {"device_id", "dev_b"}});
        QCOMPARE(second.status, 200);
        // The login carried no token, so the phrase alone led back to the account made by dev_a.
        QCOMPARE(QString::number(second.body["telegram_id"].get<long long>()), id);
        // Signed with dev_b's token, while the token variable still holds dev_a's session for the
        // check that follows.
        const Answer revoked = call("POST", kApi + "/api/user/devices/revoke",
                                    {{"telegram_id", id.toLongLong()}, {"device_id", "dev_a"}},
                                    text(second.body["session_token"]));
        QCOMPARE(text(revoked.body["status"]), "ok");
        const Answer after = call("GET", kApi + "/api/user/" + id, {}, token);
        QCOMPARE(after.status, 401);
        // The code tells a revoked device from the plain 401 of a request without a token.
        QCOMPARE(text(after.body["detail"]["code"]), "DEVICE_REVOKED");
    }

    void codeSignInAndLinkedClaim() {
        const Answer link = call("POST", kApi + "/device/bot-link", {{"device_id", "dev_c"}});
        QCOMPARE(text(link.body["code_ttl_min"]), "10");
        const Answer anon = call("POST", kApi + "/api/auth/anon", {{"device_id", "dev_c"}});
        const Answer claim =
            call("POST", kApi + "/api/auth/claim-linked", Json::object(), text(anon.body["session_token"]));
        QCOMPARE(claim.status, 200);
        // The claim is made with the anonymous session but answers with a different account, the
        // linked one.
        QVERIFY(claim.body["telegram_id"] != anon.body["telegram_id"]);
        // No codes have been seeded yet, so this code is unknown to the stub.
        const Answer bad =
            call("POST", kApi + "/api/auth/verify-code", {{"code", "000000"}, {"device_id", "dev_d"}});
        QCOMPARE(bad.status, 400);
        QCOMPARE(text(bad.body["detail"]), "Invalid or expired code");
        // Nested pairs that start with a string become objects, so this seeds
        // {"codes":{"424242":777}}: the code, then the account it signs in to.
        _stub->seed({{"codes", {{"424242", 777}}}});
        QCOMPARE(
            text(call("POST", kApi + "/api/auth/verify-code", {{"code", "424242"}, {"device_id", "dev_d"}})
                     .body["telegram_id"]),
            "777");
    }

    void supportAnnouncementsListsAndManifest() {
        QCOMPARE(text(call("GET", kApi + "/api/support/thread?device_id=dev_e").body["status"]), "none");
        const Answer sent =
            call("POST", kApi + "/api/support/send", {{"device_id", "dev_e"}, {"text", "hello"}});
        QVERIFY(sent.body["message_id"].is_number_integer());
        _stub->control("POST", QStringLiteral("/control/support/reply"),
                       {{"device_id", "dev_e"}, {"body", "hi"}});
        // Asking for messages after the id of the one just sent leaves only the reply, hence
        // exactly one message below.
        const Answer thread = call("GET", kApi + "/api/support/thread?device_id=dev_e&after=" +
                                              QString::number(sent.body["message_id"].get<long long>()));
        QCOMPARE(thread.body["messages"].size(), size_t(1));
        QCOMPARE(text(thread.body["messages"][0]["direction"]), "out");
        QCOMPARE(text(call("POST", kApi + "/api/support/close", {{"device_id", "dev_e"}}).body["closed"]),
                 "true");

        // Without a seeded announcement the path still answers, with an empty object rather than
        // an error. This must come before the seed.
        QCOMPARE(text(call("GET", kApi + "/api/announcement").body), "{}");
        _stub->seed({{"announcement", {{"id", 3}, {"title", "News"}, {"body", "Text"}}}});
        QCOMPARE(text(call("GET", kApi + "/api/announcement").body["id"]), "3");
        QCOMPARE(text(call("POST", kApi + "/api/support/diagnostics", {{"device_id", "dev_e"}, {"log", "x"}})
                          .body["ok"]),
                 "true");
        QVERIFY(call("GET", kApi + "/api/ru-direct").body["domains"].is_array());
        QVERIFY(call("GET", kApi + "/api/blocked-extra").body["domains"].is_array());
        QVERIFY(call("GET", kApi + "/api/ru-apps").body["packages"].is_array());
        // The manifest is seeded as a string holding JSON, not as an object, and its member is
        // then readable in the served document.
        _stub->seed({{"manifest", R"({"signed":"bytes"})"}});
        QCOMPARE(text(call("GET", QStringLiteral("https://cdn.tavrin.test/api/v2/manifest")).body["signed"]),
                 "bytes");
        QCOMPARE(call("GET", kApi + "/api/nothing").status, 404);
    }

    // The configuration answer and the signed manifest name the same nodes: the world's, then seeded ones.
    void theWorldsNodesAreOfferedAndSigned() {
        // Each item's member key, or the item itself without a key.
        const auto ids = [](const Json& list, const char* key) {
            QStringList out;
            // An item without the key still adds an entry, the text of a null, so the list keeps
            // its length and a missing member shows up in the comparison.
            for (const Json& item : list)
                out << text(key ? item.value(key, Json()) : item);
            return out;
        };
        // Signs in again on every call, so it can be used both before and after the seed and reads
        // the configuration as it stands then.
        const auto offered = [&] {
            const Answer anon = call("POST", kApi + "/api/auth/anon", {{"device_id", "dev_w"}});
            const Answer config = call("GET", kApi + "/api/config/" + text(anon.body["telegram_id"]), {},
                                       text(anon.body["session_token"]));
            return config.body;
        };
        const auto signedManifest = [] {
            return call("GET", QStringLiteral("https://cdn.tavrin.test/api/v2/manifest")).body;
        };
        QString error;
        // The expected lists come from the same world file instead of being written out here, so
        // changing its nodes does not call for a change in this test.
        const auto world = tools::readWorld(tools::defaultWorldFile(), &error);
        QVERIFY2(world, qPrintable(error));
        QStringList worldIds, worldHosts, worldAddresses;
        for (const Json& node : (*world)["nodes"]) {
            worldIds << QString::fromStdString(tools::worldEndpointId(node));
            worldHosts << QString::fromStdString(tools::worldNodeHost(node));
            worldAddresses << text(node["address"]);
        }
        Json profile = offered();
        Json manifest = signedManifest();
        // List comparison covers the order too: the nodes must be offered in the order of the
        // world file.
        QCOMPARE(ids(profile["endpoints"], "id"), worldIds);
        // A node given by name is offered and signed by that name; its address stays the exit.
        QCOMPARE(ids(profile["endpoints"], "host"), worldHosts);
        QCOMPARE(ids(profile["allowed_exit_ips"], nullptr), worldAddresses);
        QCOMPARE(ids(manifest["nodes"], "node_id"), worldIds);
        QCOMPARE(ids(manifest["nodes"], "host"), worldHosts);
        // The same number is expected again after the seed below: changing the nodes does not
        // raise the sequence.
        QCOMPARE(text(manifest["sequence"]), "101");
        QVERIFY(!text(manifest["signature"]).isEmpty());

        // Seeded nodes replace the world's rather than join them, which the one-element lists
        // below show.
        _stub->seed(
            {{"nodes", Json::array({{{"name", "n7"},
                                     {"protocol", "vless"},
                                     {"address", json::toStd(plan::node(7))},
                                     {"link", "vless://id@" + json::toStd(plan::node(7)) + ":443"}}})}});
        profile = offered();
        manifest = signedManifest();
        // The id is the name and the protocol joined by a hyphen: "n7" and "vless" give
        // "n7-vless".
        QCOMPARE(ids(profile["endpoints"], "id"), QStringList{QStringLiteral("n7-vless")});
        QCOMPARE(ids(profile["endpoints"], "vless_link"),
                 QStringList{"vless://id@" + plan::node(7) + ":443"});
        QCOMPARE(ids(profile["allowed_exit_ips"], nullptr), QStringList{plan::node(7)});
        QCOMPARE(ids(manifest["nodes"], "node_id"), QStringList{QStringLiteral("n7-vless")});
        QCOMPARE(text(manifest["sequence"]), "101");
    }

    void scriptedRulesAndTheRequestRecord() {
        _stub->script(
            {{"path", "/api/announcement"}, {"status", 503}, {"json", {{"detail", "down"}}}, {"times", 1}});
        // The star matches the rest of the path, so /api/ru-direct falls under this rule, and no
        // times member limits it.
        _stub->script({{"path", "/api/ru-*"}, {"action", "drop"}});
        QCOMPARE(call("GET", kApi + "/api/announcement").status, 503);
        QCOMPARE(call("GET", kApi + "/api/announcement").status, 200); // the rule was used up
        // A dropped connection brings no HTTP status, so the network error is checked here.
        QCOMPARE(call("GET", kApi + "/api/ru-direct").error, QNetworkReply::RemoteHostClosedError);

        // A delay without a status or an action holds back the normal answer, so 200 is still
        // expected.
        _stub->script({{"path", "/api/blocked-extra"}, {"delay_ms", 300}});
        QElapsedTimer timer;
        timer.start();
        QCOMPARE(call("GET", kApi + "/api/blocked-extra").status, 200);
        // Only the lower bound is checked, so a slow machine cannot fail the test.
        QVERIFY(timer.elapsed() >= 300);

        // The answer is ignored, since only what the stub recorded matters; "tok" was never issued
        // by a sign-in.
        call("POST", kApi + "/api/support/send", {{"device_id", "dev_f"}, {"text", "x"}},
             QStringLiteral("tok"));
        const Json seen = _stub->lastRequest(QStringLiteral("/api/support/send"));
        // call() sends the header as "Authorization"; the record is read with the name in lower
        // case.
        QCOMPARE(text(seen["headers"]["authorization"]), "Bearer tok");
        QCOMPARE(text(seen["json"]["text"]), "x");
        QCOMPARE(text(seen["peer"]), kHomeAddress.toString());
    }
};

// Runs under a QCoreApplication without a GUI, which supplies the event loop that call() waits in.
QTEST_GUILESS_MAIN(ProviderStubTest)
#include "test_provider_stub.moc"
