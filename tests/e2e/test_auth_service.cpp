// Sign-in and the saved session against the provider stand-in: the four kinds and their failure shapes,
// restore after the service objects are rebuilt, revocation by each rule, and the plain token an older
// version left behind.

#include "platform/data_protection.h"
#include "services/auth_service.h"
#include "services/device_identity_service.h"
#include "support/await_task.h"
#include "support/client_sandbox.h"
#include "support/json_text.h"
#include "support/provider_stub.h"
#include "support/test_internet.h"

#include <QTest>
#include <QTimer>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// Turns an expected failure into a value that can be compared. The task is moved on because a
// QCoro task cannot be copied. Only ApiException is caught, so another exception type leaves the
// helper and fails the test. A task that succeeds reaches the throw below, so a sign-in that
// should have failed cannot pass unnoticed.
template <typename T> ApiException apiFailure(QCoro::Task<T> task) {
    try {
        resultOf(std::move(task));
    } catch (const ApiException& e) {
        return e;
    }
    throw std::runtime_error("expected an ApiException");
}

} // namespace

class AuthServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<ProviderStub> _stub;
    std::unique_ptr<ClientSandbox> _sandbox;
    // The service works on this client: a sign-in through _auth shows up in _api->sessionToken().
    // The client is therefore declared before the service, so that it is also destroyed after it.
    std::unique_ptr<ApiClient> _api;
    std::unique_ptr<AuthService> _auth;

    // A restart: new service objects on the same stored preferences.
    void restart() {
        _auth.reset();
        _api = std::make_unique<ApiClient>();
        _auth = std::make_unique<AuthService>(*_api);
    }
    // Reads the stored preferences directly, past the service. An absent key gives an empty
    // optional, which the tests use as "not saved"; dereference the result only where the key must
    // exist.
    std::optional<QString> pref(const char* key) { return _sandbox->prefs().getString(QLatin1String(key)); }
    // Counts logged requests whose path matches exactly, whatever their method; each comparison
    // adds 0 or 1.
    int requestsTo(const QString& path) {
        int count = 0;
        for (const Json& r : _stub->requests())
            count += text(r["path"]) == path;
        return count;
    }

private slots:
    // QtTest runs this before every test function and every data row, so no row sees the sessions,
    // scripted rules or preferences of another.
    void init() {
        TAVRIN_START_PROVIDER_STUB(_stub);
        _sandbox = std::make_unique<ClientSandbox>();
        restart();
    }
    void cleanup() {
        _auth.reset();
        _api.reset();
        _sandbox.reset();
        _stub.reset();
    }

    // A first start waits for reg.exe to read the machine's identity, and whatever resumes the sign-in
    // then knows nothing of its abort scope: the request after the wait must still be cut short by the
    // signal (the reachability verdict), not wait out its own 10 s.
    void theAbortScopeOutlastsTheDeviceIdWait() {
        // A host that never answers keeps the request pending, so only the signal or the request's
        // own limit can end it.
        SilentHost provider(QHostAddress(QString(plan::kNowhere)), 443);
        QVERIFY(provider.ok());
        // With reg.exe held for 300 ms and the signal fired at 800 ms, the abort lands about 500
        // ms into the request. Keep the delay well below the signal's time, or the abort would hit
        // the wait for the identity instead of the request after it.
        _sandbox->machine().setDelay(QStringLiteral("reg.exe"), std::chrono::milliseconds(300));
        // A client of its own, because this one must point at the silent host. The sandbox is
        // still the shared one, so pref() below sees the device id this service saves.
        ApiClient api(QStringLiteral("https://") + plan::kNowhere);
        AuthService auth(api);
        auto signal = AbortSignal::create();
        QTimer::singleShot(800, [signal] {
            signal->complete(ApiException(0, QStringLiteral("API unreachable from this network"),
                                          QStringLiteral("API_UNREACHABLE")));
        });
        const ApiException failure =
            apiFailure(ApiClient::runAbortable([&] { return auth.loginAnonymously(); }, signal));
        // A request that had lost the scope would have waited out its limit and ended REQUEST_TIMEOUT.
        QCOMPARE(failure.code(), std::optional<QString>(QStringLiteral("API_UNREACHABLE")));
        QVERIFY(pref("device_id")); // the wait had ended before the signal
        // The scope must end with the call it was opened for; one left behind would tie later
        // requests to a signal that has already fired.
        QVERIFY(!AbortContext::current());
    }

    void anonymousSignInSavesAProtectedSession() {
        const User user = resultOf(_auth->loginAnonymously());
        QCOMPARE(_auth->user(), user);
        const Json sent = _stub->lastRequest(QStringLiteral("/api/auth/anon"))["json"];
        QCOMPARE(text(sent["device_name"]), "Windows PC");
        QCOMPARE(text(sent["platform"]), "windows");
        QCOMPARE(text(sent["app_version"]), "1.1.13");
        QVERIFY(text(sent["device_id"]).startsWith("tavrinvpn_windows_"));

        QCOMPARE(pref("saved_telegram_id"), user.telegramId());
        QCOMPARE(pref("device_id"), text(sent["device_id"]));
        QVERIFY(pref("auth_session_expires_at"));
        const QString stored = *pref("auth_session_token");
        // The stored text must differ from the token itself, yet read back to the same token.
        // wasProtected tells a protected value from plain text that merely passed through the
        // reader.
        QVERIFY(stored != _api->sessionToken());
        const auto secret = readProtectedText(stored);
        QVERIFY(secret.wasProtected);
        QCOMPARE(secret.text, _api->sessionToken());
        QCOMPARE(_api->deviceId(), text(sent["device_id"]));
        QCOMPARE(requestsTo("/api/user/" + user.telegramId()), 1);
    }

    // Scripted answers of each sign-in kind: success shapes and the failures of the common tail.
    void signInShapes_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("rules");  // JSON list of stub rules
        QTest::addColumn<QString>("userId"); // expected user; empty when the sign-in fails
        // Read only in rows that expect a failure; success rows carry 0 here as filler, like their
        // empty message and "-" code.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code"); // "-": none
        QTest::addColumn<int>("userFetches");

        // The answer brings its own user with an id, so no user request may follow. The numeric id
        // 555 has to come out as the text "555".
        QTest::newRow("code: data/session/user shape, no fetch")
            << "code"
            << R"([{"path":"/api/auth/verify-code","json":{"data":{"session":{"token":"tok"},"user":{"id":555}}}}])"
            << "555" << 0 << ""
            << "-" << 0;
        // Here the answer has only an id and no user object, so the record is fetched from
        // /api/user/123, and the token is taken from access_token instead of token.
        QTest::newRow("code: numeric telegram_id, user fetched")
            << "code"
            << R"([{"path":"/api/auth/verify-code","json":{"telegram_id":123,"access_token":"tok","device":{"id":"dev-x"}}},
                  {"path":"/api/user/123","json":{"user":{"telegram_id":"123"}}}])"
            << "123" << 0 << ""
            << "-" << 1;
        // A user object without an id fails the sign-in even though telegram_id 5 stands right
        // beside it. The error keeps the HTTP status 200 of the answer that could not be used.
        QTest::newRow("code: user object without id")
            << "code"
            << R"([{"path":"/api/auth/verify-code","json":{"auth":{"token":"t","telegram_id":5,"user":{"name":"x"}}}}])"
            << "" << 200 << "Missing telegram_id"
            << "INVALID_AUTH_RESPONSE" << 0;
        // The body is valid JSON, but an array where an object is needed. The failure comes after
        // the fetch, hence one user request.
        QTest::newRow("code: user answer not an object")
            << "code"
            << R"([{"path":"/api/auth/verify-code","json":{"telegram_id":5,"token":"t"}},{"path":"/api/user/5","body":"[1]","content_type":"application/json"}])"
            << "" << 200 << "Invalid API response"
            << "INVALID_RESPONSE" << 1;
        QTest::newRow("code: wrong code") << "code"
                                          << "[]"
                                          << "" << 400 << "Invalid or expired code"
                                          << "INVALID_OR_EXPIRED_CODE" << 0;
        // The anonymous kind reports a missing id as 401 without a code, unlike the 200 with
        // INVALID_AUTH_RESPONSE of the code sign-in above.
        QTest::newRow("anonymous: no telegram_id")
            << "anonymous"
            << R"([{"path":"/api/auth/anon","json":{"session_token":"t"}}])"
            << "" << 401 << "Missing telegram_id"
            << "-" << 0;
        // A token of blanks only counts as missing.
        QTest::newRow("anonymous: no token")
            << "anonymous"
            << R"([{"path":"/api/auth/anon","json":{"telegram_id":5,"token":"  "}}])"
            << "" << 401 << "Missing session token"
            << "-" << 0;
        QTest::newRow("anonymous: user record without id")
            << "anonymous"
            << R"([{"path":"/api/auth/anon","json":{"telegram_id":5,"token":"t"}},{"path":"/api/user/5","json":{"name":"x"}}])"
            << "" << 200 << "Missing telegram_id"
            << "INVALID_AUTH_RESPONSE" << 1;
        QTest::newRow("recovery: unknown phrase") << "recovery"
                                                  << "[]"
                                                  << "" << 404 << "User not found"
                                                  << "USER_NOT_FOUND" << 0;
        QTest::newRow("claim: no id, no token")
            << "claim"
            << R"([{"path":"/api/auth/claim-linked","json":{"token":"t"}}])"
            << "" << 401 << "Missing session token"
            << "-" << 0;
        // Nothing signs in before this claim, so it goes out without a session to claim from.
        QTest::newRow("claim: not linked") << "claim"
                                           << "[]"
                                           << "" << 401 << "Not authenticated"
                                           << "SESSION_NOT_FOUND" << 0;
    }
    void signInShapes() {
        QFETCH(QString, kind);
        QFETCH(QString, rules);
        QFETCH(QString, userId);
        QFETCH(int, status);
        QFETCH(QString, message);
        QFETCH(QString, code);
        QFETCH(int, userFetches);
        _stub->script({{"rules", json::parse(rules.toUtf8())}});
        // Starts only the sign-in the row names, and only when called, after the rules are in
        // place. A kind not matched by the three tests ends in the anonymous sign-in.
        auto run = [&]() -> QCoro::Task<User> {
            if (kind == "code")
                return _auth->loginWithTelegramId(QStringLiteral(" 000000 "));
            if (kind == "recovery")
                return _auth->loginWithRecoveryCode(QStringLiteral("a b c d e"));
            if (kind == "claim")
                return _auth->claimLinkedAccount();
            return _auth->loginAnonymously();
        };
        if (!userId.isEmpty()) {
            QCOMPARE(resultOf(run()).telegramId(), userId);
            QCOMPARE(pref("saved_telegram_id"), userId);
            // Every success row has to issue the token "tok", since the value is fixed here and
            // not a column.
            QCOMPARE(readProtectedText(*pref("auth_session_token")).text, QStringLiteral("tok"));
        } else {
            // Some rows fail only after the user request, when id and token are already known.
            // They too must leave no user and no saved id.
            const ApiException e = apiFailure(run());
            QCOMPARE(e.statusCode(), status);
            QCOMPARE(e.message(), message);
            QCOMPARE(e.code().value_or(QStringLiteral("-")), code);
            QVERIFY(!_auth->user());
            QVERIFY(!pref("saved_telegram_id")); // nothing saved
        }
        // Counts by prefix, not with requestsTo(), so that a fetch for an unexpected user id is
        // noticed too.
        int fetches = 0;
        for (const Json& r : _stub->requests())
            fetches += text(r["path"]).startsWith("/api/user/");
        QCOMPARE(fetches, userFetches);
    }

    void codeIsTrimmedAndSessionDeviceComesFromTheAnswer() {
        _stub->seed({{"codes", {{"424242", 777}}}});
        QCOMPARE(resultOf(_auth->loginWithTelegramId(QStringLiteral("  424242 "))).telegramId(), "777");
        QCOMPARE(text(_stub->lastRequest(QStringLiteral("/api/auth/verify-code"))["json"]["code"]), "424242");
    }

    void recoveryPhraseSignsInOnAnotherDevice() {
        const User first = resultOf(_auth->loginAnonymously());
        // The optional has three outcomes: false is a definite "no phrase issued", while an empty
        // one means the question could not be answered, as invalidRecoveryCodeAnswer shows.
        QCOMPARE(resultOf(_auth->hasRecoveryCode()), std::optional<bool>(false));
        const QString phrase = resultOf(_auth->issueRecoveryCode());
        QVERIFY(AuthService::looksLikeRecoveryPhrase(phrase));
        QCOMPARE(resultOf(_auth->hasRecoveryCode()), std::optional<bool>(true));

        // A second machine, the phrase typed carelessly.
        _auth->logout();
        // Sign-out keeps the device id, so it is removed by hand; otherwise the new machine GUID
        // would not show in the id sent below.
        _sandbox->prefs().remove(QStringLiteral("device_id"));
        _sandbox->setMachineGuid(QStringLiteral("11111111-2222-3333-4444-555555555555"));
        // For a phrase starting "one two" this gives "  ONE,  TWO" and so on, with "!" at the very
        // end. The service has to undo the case, the punctuation and the extra blanks, as the
        // request must carry the phrase exactly as issued.
        const QString typed =
            QStringLiteral("  ") + phrase.toUpper().replace(' ', QStringLiteral(",  ")) + "!";
        QCOMPARE(resultOf(_auth->loginWithRecoveryCode(typed)).telegramId(), first.telegramId());
        const Json sent = _stub->lastRequest(QStringLiteral("/api/auth/recovery-login"))["json"];
        QCOMPARE(text(sent["code"]), phrase);
        QCOMPARE(text(sent["device_id"]),
                 DeviceIdentityService::machineDerivedId("11111111-2222-3333-4444-555555555555"));
    }

    void linkedAccountIsClaimed() {
        const User anonymous = resultOf(_auth->loginAnonymously());
        const DeviceLinkCode link = resultOf(_auth->requestDeviceLinkCode());
        QVERIFY(!link.token.isEmpty() && !link.code.isEmpty());
        QVERIFY(link.url.contains(link.token));
        QCOMPARE(link.ttlMin, 10);
        const User claimed = resultOf(_auth->claimLinkedAccount());
        // The claim replaces the anonymous account: a different user comes back, and the saved id
        // follows it.
        QVERIFY(claimed.telegramId() != anonymous.telegramId());
        QCOMPARE(pref("saved_telegram_id"), claimed.telegramId());
        // The claim went out with the anonymous session.
        QVERIFY(text(_stub->lastRequest(QStringLiteral("/api/auth/claim-linked"))["headers"]["authorization"])
                    .startsWith("Bearer "));
    }

    void linkCodeLifetime_data() {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<int>("ttl");
        QTest::newRow("absent") << R"({"token":"t","code":"1","url":"u"})" << 10;
        QTest::newRow("number") << R"({"code_ttl_min":3})" << 3;
        QTest::newRow("decimal text") << R"({"code_ttl_min":" 7 "})" << 7;
        // A fractional number is not rounded to 2 or 3; it falls back to 10, the same value as an
        // absent field.
        QTest::newRow("fraction") << R"({"code_ttl_min":2.5})" << 10;
    }
    void linkCodeLifetime() {
        QFETCH(QString, answer);
        QFETCH(int, ttl);
        _stub->script({{"path", "/device/bot-link"}, {"json", json::parse(answer.toUtf8())}});
        QCOMPARE(resultOf(_auth->requestDeviceLinkCode()).ttlMin, ttl);
    }

    void sessionIsRestoredAfterARestart() {
        const User user = resultOf(_auth->loginAnonymously());
        const QString token = _api->sessionToken();
        restart();
        QVERIFY(!_auth->user());
        QCOMPARE(resultOf(_auth->restoreSavedSession()), std::optional<User>(user));
        QCOMPARE(_auth->user(), std::optional<User>(user)); // the restore keeps what it hands out
        QCOMPARE(_api->sessionToken(), token);

        // Without network the cached session still signs in; the failed check keeps it.
        restart();
        // The dropped connection gives no HTTP answer, which shows as status code 0. That is no
        // verdict on the session, so the saved id has to survive.
        _stub->script({{"path", "/api/user/*"}, {"action", "drop"}});
        QCOMPARE(apiFailure(_auth->restoreSavedSession()).statusCode(), 0);
        QCOMPARE(pref("saved_telegram_id"), user.telegramId());
        // Another restart, so that the cached restore starts from the preferences and not from
        // what the failed restore left in memory.
        restart();
        QCOMPARE(resultOf(_auth->restoreCachedSession()), std::optional<User>(user));
        QCOMPARE(_auth->user(), std::optional<User>(user));
        QCOMPARE(_api->sessionToken(), token);
    }

    void savedSessionWithoutDeviceId() {
        resultOf(_auth->loginAnonymously());
        _sandbox->prefs().remove(QStringLiteral("device_id"));
        restart();
        // The cached restore has to come first: it only passes over the incomplete session, while
        // restoreSavedSession() deletes it.
        QVERIFY(!resultOf(_auth->restoreCachedSession()));
        QVERIFY(pref("saved_telegram_id")); // ignored, not cleared
        QVERIFY(!resultOf(_auth->restoreSavedSession()));
        QVERIFY(!pref("saved_telegram_id"));
        QVERIFY(!pref("auth_session_token"));
        QVERIFY(_api->sessionToken().isEmpty());
    }

    void revocation_data() {
        QTest::addColumn<QString>("how"); // "revoke": the stand-in revokes the device; else a scripted answer
        QTest::addColumn<bool>("cleared");
        QTest::newRow("revoked device (401)") << "revoke" << true;
        QTest::newRow("401 whatever its code")
            << R"({"status":401,"json":{"detail":{"code":"RATE"}}})" << true;
        // The lower case and the trailing blank are deliberate: the code has to match after
        // trimming and without regard to case.
        QTest::newRow("404 user not found")
            << R"({"status":404,"json":{"detail":{"code":"user_not_found "}}})" << true;
        QTest::newRow("400 session not found")
            << R"({"status":400,"json":{"detail":{"code":"SESSION_NOT_FOUND","message":"x"}}})" << true;
        QTest::newRow("410 expired session")
            << R"({"status":410,"json":{"detail":{"code":"INVALID_OR_EXPIRED_SESSION"}}})" << true;
        QTest::newRow("403 session of another user")
            << R"({"status":403,"json":{"detail":"Session does not belong to this user"}})" << true;
        QTest::newRow("403 other reason") << R"({"status":403,"json":{"detail":"Forbidden"}})" << false;
        // The message revokes only together with status 403; the same text under 404 leaves the
        // session alone.
        QTest::newRow("404 that message elsewhere")
            << R"({"status":404,"json":{"detail":"Session does not belong to this user"}})" << false;
        // A rate limit or a server error keeps the session even when its code would revoke it
        // under another status.
        QTest::newRow("429 with a revoking code")
            << R"({"status":429,"json":{"detail":{"code":"DEVICE_REVOKED"}}})" << false;
        QTest::newRow("500") << R"({"status":500,"json":{"detail":{"code":"SESSION_NOT_FOUND"}}})" << false;
    }
    void revocation() {
        QFETCH(QString, how);
        QFETCH(bool, cleared);
        const User user = resultOf(_auth->loginAnonymously());
        const QString deviceId = *pref("device_id");
        if (how == "revoke") {
            _stub->revoke({{"device_id", json::toStd(deviceId)}});
        } else {
            Json rule = json::parse(how.toUtf8());
            // The path can only be added here, as the user's id is not known until the sign-in
            // above has finished.
            rule["path"] = json::toStd("/api/user/" + user.telegramId());
            _stub->script(rule);
        }
        restart();
        const ApiException e = apiFailure(_auth->restoreSavedSession());
        // The classification and its effect are checked against the same column: when the rule
        // says revoked, the id, the stored token and the client's token are all gone, and
        // otherwise all three remain.
        QCOMPARE(AuthService::isSessionRevokedByServer(e), cleared);
        QCOMPARE(!pref("saved_telegram_id"), cleared);
        QCOMPARE(!pref("auth_session_token"), cleared);
        QCOMPARE(_api->sessionToken().isEmpty(), cleared);
        QCOMPARE(pref("device_id"), deviceId); // never removed by sign-out
    }

    void plainTokenFromAnOlderVersion() {
        const User user = resultOf(_auth->loginAnonymously());
        const QString token = _api->sessionToken();
        // Overwrites the protected value with the bare token, which is what the older version
        // would have stored.
        _sandbox->prefs().setString(QStringLiteral("auth_session_token"), token);
        restart();
        // Read without network: re-protected at once, not only at the next save.
        QCOMPARE(resultOf(_auth->restoreCachedSession()), std::optional<User>(user));
        QCOMPARE(_api->sessionToken(), token);
        const auto stored = readProtectedText(*pref("auth_session_token"));
        QVERIFY(stored.wasProtected);
        QCOMPARE(stored.text, token);
        restart();
        QCOMPARE(resultOf(_auth->restoreSavedSession()), std::optional<User>(user));
    }

    void logoutRemovesTheSessionAtOnce() {
        resultOf(_auth->loginAnonymously());
        const QString deviceId = *pref("device_id");
        _auth->logout();
        QVERIFY(!_auth->user());
        QVERIFY(_api->sessionToken().isEmpty());
        QVERIFY(!pref("saved_telegram_id") && !pref("auth_session_token") &&
                !pref("auth_session_expires_at"));
        QCOMPARE(pref("device_id"), deviceId);
        // The next sign-in's save stays.
        const User again = resultOf(_auth->loginAnonymously());
        QCOMPARE(pref("saved_telegram_id"), again.telegramId());
        // A new service on the signed-in client has no user of its own until it restores or signs
        // in, so it refuses. The temporary service lives until the whole expression ends, which
        // covers the run of its task.
        QVERIFY(apiFailure(AuthService(*_api).issueRecoveryCode()).message() == QStringLiteral("No session"));
    }

    void invalidRecoveryCodeAnswer() {
        resultOf(_auth->loginAnonymously());
        // Both rules share one path and differ by method: POST issues a phrase, GET asks whether
        // one exists. Four words do not make a valid phrase, so the answer is rejected although
        // its status is 200.
        _stub->script({{"path", "/api/user/*"},
                       {"method", "POST"},
                       {"json", {{"recovery_phrase", "one two three four"}}}});
        const ApiException e = apiFailure(_auth->issueRecoveryCode());
        QCOMPARE(e.statusCode(), 200);
        QCOMPARE(e.message(), QStringLiteral("Invalid recovery code response"));
        _stub->script(
            {{"path", "/api/user/*"}, {"method", "GET"}, {"status", 500}, {"json", {{"detail", "x"}}}});
        // A failed query gives an empty optional, neither an exception nor false, so a server
        // error is not taken for "no phrase".
        QCOMPARE(resultOf(_auth->hasRecoveryCode()), std::optional<bool>());
    }
};

QTEST_GUILESS_MAIN(AuthServiceTest)
#include "test_auth_service.moc"
