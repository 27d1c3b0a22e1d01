// The API client over real HTTPS against the provider stand-in: error envelopes, headers and paths,
// transport failures, the whole-request limit, the abort scope and the HTTP client hook.

#include "base/async.h"
#include "base/http_clients.h"
#include "services/api_client.h"
#include "support/json_text.h"
#include "support/provider_stub.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/virtual_time.h"

#include <QElapsedTimer>
#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// Stands for an absent code in the comparisons, so that a missing code differs from an empty one
// and both show up readably in a failed check.
const QString kNone = QStringLiteral("<none>");

} // namespace

// One stub serves the whole class, and the cases tell it through script() how to answer a path.
// Afterwards they check both what the client reported and what the stub recorded, since a right
// error code alone would not show whether a request was sent.
class ApiClientTest : public QObject {
    Q_OBJECT
    std::unique_ptr<ProviderStub> _stub;

private slots:
    void initTestCase() { TAVRIN_START_PROVIDER_STUB(_stub); }
    // Qt runs this before every test function and every data row. The checks on exact request
    // counts rely on starting from an empty record, and a rule scripted by one row must not answer
    // the next.
    void init() { _stub->control("POST", QStringLiteral("/control/reset")); }
    void cleanupTestCase() { _stub.reset(); }

    // Each row gives a status and a body, then the message, the code and whether the exception
    // carries a detail. The last is true only in the rows where "detail" is a JSON object; text or
    // a list there leaves it unset.
    void errorAnswersBecomeOneException_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("hasDetail");
        QTest::newRow("detail object code")
            << 401 << R"({"detail":{"code":"DEVICE_REVOKED","message":"Device revoked"}})"
            << "Device revoked"
            << "DEVICE_REVOKED" << true;
        // The number 7 is no usable code, yet its key is present, so "error" is not tried and
        // IGNORED never appears. The code comes from the message instead, which is trimmed and
        // recognised as USER_NOT_FOUND.
        QTest::newRow("first present detail key only")
            << 403 << R"({"detail":{"code":7,"error":"IGNORED","message":" User not found "}})"
            << "User not found"
            << "USER_NOT_FOUND" << true;
        // A null type yields no code, and the inner text is not turned into one either, unlike the
        // plain detail text in the rows below.
        QTest::newRow("nested detail text") << 400 << R"({"detail":{"type":null,"detail":"Inner text"}})"
                                            << "Inner text" << kNone << true;
        QTest::newRow("top-level code") << 429 << R"({"error_code":" RATE_LIMITED ","message":"Slow down"})"
                                        << "Slow down"
                                        << "RATE_LIMITED" << false;
        // A code of blanks counts as none, so the search goes on to "error", which then supplies
        // both the code and the message.
        QTest::newRow("blank code skipped") << 400 << R"({"code":"  ","error":"E2"})"
                                            << "E2"
                                            << "E2" << false;
        // The phrase is found whatever its case and with other words after it, while the message
        // keeps its own spelling and loses only the outer blanks.
        QTest::newRow("detail text, user not found") << 404 << R"({"detail":"  USER not FOUND for id 5 "})"
                                                     << "USER not FOUND for id 5"
                                                     << "USER_NOT_FOUND" << false;
        QTest::newRow("detail text, expired code") << 400 << R"({"detail":"Invalid or expired code"})"
                                                   << "Invalid or expired code"
                                                   << "INVALID_OR_EXPIRED_CODE" << false;
        // Text that matches no known phrase becomes the code unchanged, so here code and message
        // are the same string.
        QTest::newRow("detail text kept as code") << 409 << R"({"detail":"Already Linked"})"
                                                  << "Already Linked"
                                                  << "Already Linked" << false;
        QTest::newRow("top-level message") << 503 << R"({"message":"Maintenance"})"
                                           << "Maintenance"
                                           << "Maintenance" << false;
        // A list gives neither text nor code, so the message falls back to the status number. The
        // same happens with a body that is not JSON, as in the next row.
        QTest::newRow("validation list") << 422 << R"({"detail":[{"msg":"field required"}]})"
                                         << "API error: 422" << kNone << false;
        QTest::newRow("html 500") << 500 << "<html><body>Bad gateway</body></html>"
                                  << "API error: 500" << kNone << false;
        // A successful status is not enough: the body must be a JSON object. The exception still
        // carries the real status, 200 here and 201 for the array below, so a status in the 2xx
        // range does not mean the call succeeded.
        QTest::newRow("2xx empty") << 200 << ""
                                   << "Invalid API response"
                                   << "INVALID_RESPONSE" << false;
        QTest::newRow("2xx array") << 201 << "[1,2]"
                                   << "Invalid API response"
                                   << "INVALID_RESPONSE" << false;
        // Nested past the JSON reader's limit: invalid JSON, never a stack overflow later.
        const int depth = 100000;
        // The braces balance: 100000 opening levels, an innermost {} and 100000 closing braces.
        // Depth is therefore the only thing wrong with this body, and the row cannot pass because
        // of a mere syntax error.
        QTest::newRow("2xx nested too deeply") << 200
                                               << QString(QStringLiteral("{\"user\":").repeated(depth) +
                                                          QStringLiteral("{}") + QString(depth, u'}'))
                                               << "Invalid API response"
                                               << "INVALID_RESPONSE" << false;
        // With an error status the unreadable body is ignored and the status names the failure, so
        // the result is "API error: 400" without a code rather than INVALID_RESPONSE.
        QTest::newRow("4xx nested too deeply") << 400
                                               << QString(QStringLiteral("{\"detail\":").repeated(depth) +
                                                          QStringLiteral("1") + QString(depth, u'}'))
                                               << "API error: 400" << kNone << false;
    }
    void errorAnswersBecomeOneException() {
        QFETCH(int, status);
        QFETCH(QString, body);
        QFETCH(QString, message);
        QFETCH(QString, code);
        QFETCH(bool, hasDetail);
        _stub->script({{"path", "/api/user/1"}, {"status", status}, {"body", json::toStd(body)}});
        ApiClient api;
        const auto done = runUntilDone(api.get(ApiEndpoints::user(QStringLiteral("1"))));
        const auto failure = failureOf<ApiException>(done);
        // QVERIFY returns from the test when it fails, which keeps the lines below from
        // dereferencing an empty result when the call succeeded or threw something else.
        QVERIFY(failure);
        QCOMPARE(failure->statusCode(), status);
        QCOMPARE(failure->message(), message);
        QCOMPARE(failure->code().value_or(kNone), code);
        QCOMPARE(failure->detail().has_value(), hasDetail);
    }

    void sessionHeadersAndBody() {
        ApiClient api;
        // Before a session is set the request must carry neither the authorization nor the device
        // header; the device is named only in the JSON body.
        const auto anon =
            runUntilDone(api.post(ApiEndpoints::authAnon, {{"device_id", "dev_h"}, {"platform", "windows"}}));
        QVERIFY(anon->value);
        const Json first = _stub->lastRequest(ApiEndpoints::authAnon);
        QCOMPARE(text(first["headers"]["content-type"]), "application/json");
        QVERIFY(!first["headers"].contains("authorization"));
        QVERIFY(!first["headers"].contains("x-device-id"));
        QCOMPARE(text(first["json"]["device_id"]), "dev_h");

        // The id and the token come from the stub's own answer, so the next request is accepted as
        // a real session and the header check compares against the token that was issued.
        const QString id = text((*anon->value)["telegram_id"]);
        api.setAuthSession(text((*anon->value)["session_token"]), QStringLiteral("dev_h"));
        const auto user = runUntilDone(api.get(ApiEndpoints::user(id)));
        QVERIFY(user->value);
        QCOMPARE(text((*user->value)["telegram_id"]), id);
        const Json second = _stub->lastRequest(QStringLiteral("/api/user/") + id);
        QCOMPARE(text(second["headers"]["authorization"]), "Bearer " + text((*anon->value)["session_token"]));
        QCOMPARE(text(second["headers"]["x-device-id"]), "dev_h");
        QCOMPARE(text(second["headers"]["content-type"]), "application/json");

        // A revoked session: the provider's 401 envelope, and the session stays with the client.
        _stub->revoke({{"device_id", "dev_h"}});
        const auto revoked = failureOf<ApiException>(runUntilDone(api.get(ApiEndpoints::user(id))));
        QVERIFY(revoked);
        QCOMPARE(revoked->statusCode(), 401);
        QCOMPARE(revoked->code().value_or(kNone), "DEVICE_REVOKED");
        QVERIFY(!api.sessionToken().isEmpty());

        // Only the headers matter here, so the outcome of the call is ignored. lastRequest gives
        // the newest request for the path, which is the one sent after the session was cleared.
        api.clearAuthSession();
        runUntilDone(api.get(ApiEndpoints::user(id)));
        QVERIFY(!_stub->lastRequest(QStringLiteral("/api/user/") + id)["headers"].contains("authorization"));
    }

    // The redirect points at another host. The client reports the 302 as an ordinary error instead
    // of following it, and the loop over the recorded requests confirms that only the API host was
    // contacted, so the token went nowhere else.
    void theSessionNeverFollowsARedirectElsewhere() {
        _stub->script({{"path", "/api/user/5"},
                       {"status", 302},
                       {"headers", {{"Location", "https://cdn.tavrin.test/api/v2/manifest"}}}});
        ApiClient api;
        api.setAuthSession(QStringLiteral("secret-token"), QStringLiteral("dev_r"));
        const auto failure =
            failureOf<ApiException>(runUntilDone(api.get(ApiEndpoints::user(QStringLiteral("5")))));
        QVERIFY(failure);
        QCOMPARE(failure->statusCode(), 302);
        QCOMPARE(failure->message(), "API error: 302");
        for (const Json& seen : _stub->requests())
            QCOMPARE(text(seen["host"]), "api");
    }

    void identifiersArePercentEncoded() {
        ApiClient api;
        // Unencoded, the slashes would add path segments and the question mark would start a
        // query. Encoded, the id stays one segment: "/" becomes %2F, the space %20 and "?" %3F,
        // while the dots stay as they are.
        runUntilDone(api.get(ApiEndpoints::user(QStringLiteral("1/../x y?z"))));
        // The id contains its own "&after=9". Encoded as dev%26after%3D9 it remains a single
        // value, and the only real "after" parameter is the 4 passed as the second argument.
        runUntilDone(api.get(ApiEndpoints::supportThread(QStringLiteral("dev&after=9"), 4)));
        const Json all = _stub->requests();
        QCOMPARE(all.size(), size_t(2));
        QCOMPARE(text(all[0]["raw_path"]), "/api/user/1%2F..%2Fx%20y%3Fz");
        QCOMPARE(text(all[1]["query"]), "device_id=dev%26after%3D9&after=4");
    }

    // Every row ends with status 0, which marks a failure without an HTTP answer, so the code is
    // what tells them apart. An empty rule also means that the stub must have seen no request at
    // all.
    void transportFailures_data() {
        QTest::addColumn<QString>("origin");
        QTest::addColumn<QString>("rule"); // action scripted for the path, or empty
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("message");
        QTest::newRow("connection refused") << QStringLiteral("https://") + plan::kNowhere << ""
                                            << "NETWORK_UNAVAILABLE"
                                            << "Network unavailable";
        QTest::newRow("name not resolved") << "https://nowhere.invalid.test"
                                           << ""
                                           << "NETWORK_UNAVAILABLE"
                                           << "Network unavailable";
        QTest::newRow("connection dropped") << "https://api.tavrin.test"
                                            << "drop"
                                            << "NETWORK_UNAVAILABLE"
                                            << "Network unavailable";
        // The origin is rejected for its scheme before anything is sent. The host itself is the
        // one the stub serves, so the refusal does not come from an unreachable address.
        QTest::newRow("plain http refused") << "http://api.tavrin.test"
                                            << ""
                                            << "INSECURE_API_ORIGIN"
                                            << "API origin must use HTTPS";
    }
    void transportFailures() {
        QFETCH(QString, origin);
        QFETCH(QString, rule);
        QFETCH(QString, code);
        QFETCH(QString, message);
        if (!rule.isEmpty())
            _stub->script({{"path", "/api/announcement"}, {"action", json::toStd(rule)}});
        ApiClient api(origin);
        const auto failure = failureOf<ApiException>(runUntilDone(api.get(ApiEndpoints::announcement)));
        QVERIFY(failure);
        QCOMPARE(failure->statusCode(), 0);
        QCOMPARE(failure->code().value_or(kNone), code);
        QCOMPARE(failure->message(), message);
        // Nothing reached the server, or (a dropped connection) Qt's own resend on a connection closed
        // before any byte of an answer arrived.
        if (rule.isEmpty())
            QCOMPARE(_stub->requests().size(), size_t(0));
        else
            QVERIFY(!_stub->requests().empty());
    }

    void untrustedCertificateIsATlsError() {
        // A second stub on port 8443 presents the other certificate, so the shared stub goes on
        // running unchanged beside it.
        ProviderStub untrusted({QStringLiteral("--api"), QString(plan::kApi) + QStringLiteral(":8443"),
                                QStringLiteral("--api-leaf"), QStringLiteral("untrusted-api"),
                                QStringLiteral("--no-manifest")});
        QVERIFY2(untrusted.started(), qPrintable(untrusted.error()));
        ApiClient api(QStringLiteral("https://api.tavrin.test:8443"));
        const auto failure = failureOf<ApiException>(runUntilDone(api.get(ApiEndpoints::announcement)));
        QVERIFY(failure);
        QCOMPARE(failure->statusCode(), 0);
        QCOMPARE(failure->code().value_or(kNone), "TLS_ERROR");
        QCOMPARE(failure->message(), "TLS error");
        // The handshake fails before any HTTP is exchanged, so the stub records no request and
        // neither headers nor body leave the client.
        QCOMPARE(untrusted.requests().size(), size_t(0));
    }

    void plainHttpWorksOnLoopback() {
        // A provider on the user's own machine.
        ProviderStub plain({QStringLiteral("--api"), QStringLiteral("127.0.0.1:8080"),
                            QStringLiteral("--api-plain"), QStringLiteral("--no-manifest")},
                           Side::home);
        QVERIFY2(plain.started(), qPrintable(plain.error()));
        // Plain HTTP is accepted for this loopback address, while the same scheme with the API's
        // host name gives INSECURE_API_ORIGIN in transportFailures.
        ApiClient api(QStringLiteral("http://127.0.0.1:8080"));
        const auto done = runUntilDone(api.get(ApiEndpoints::announcement));
        QVERIFY(done->value);
    }

    void aStalledServerHitsTheWholeRequestLimit() {
        // The answer's head at once, then a byte every 200 ms: never silent long enough for Qt's
        // inactivity timeout, still cut at the limit on the whole request.
        _stub->script({{"path", "/api/ru-direct"},
                       {"action", "drip"},
                       {"json", {{"domains", Json::array({"a.example", "b.example", "c.example"})}}},
                       {"interval_ms", 200}});
        // The limit is shortened to 1500 ms on the real clock. The scripted body is about 50
        // bytes, so at 200 ms a byte it would take about 10 s, and only some 7 bytes have arrived
        // when the limit cuts it.
        ApiClient api(ApiClient::defaultOrigin(), systemScheduler(), 1500ms);
        QElapsedTimer timer;
        // Started before the request is made, so the measured time includes the whole limit; the
        // check below allows 100 ms of slack under the 1500 ms.
        timer.start();
        const auto failure = failureOf<ApiException>(runUntilDone(api.get(ApiEndpoints::ruDirect)));
        QVERIFY(failure);
        QCOMPARE(failure->code().value_or(kNone), "REQUEST_TIMEOUT");
        QCOMPARE(failure->message(), "Request timeout");
        QCOMPARE(failure->statusCode(), 0);
        // Never before the limit. The drip ends with the whole body well after it, so a limit that
        // activity kept putting off would have ended with the list instead of REQUEST_TIMEOUT.
        QVERIFY2(timer.elapsed() >= 1400, qPrintable(QString::number(timer.elapsed())));
    }

    void theDefaultLimitIsTenSeconds() {
        // A silent server, with time driven by the test once the request has reached it.
        _stub->script({{"path", "/api/ru-apps"}, {"action", "stall"}});
        VirtualTime time;
        ApiClient api(ApiClient::defaultOrigin(), time);
        // capture() starts the call without waiting for its end. The wait for the stub to see the
        // request runs on real time, during which the virtual clock stands still, so none of the
        // ten seconds is used up by connecting.
        auto run = capture(api.get(ApiEndpoints::ruApps));
        QVERIFY(QTest::qWaitFor([&] { return _stub->lastRequest(ApiEndpoints::ruApps).is_object(); }, 10000));
        // Both sides of the boundary are tried: at 9999 ms the call must still be running, and one
        // more millisecond makes 10000 and ends it. The real wait afterwards gives the event loop
        // time to deliver the failure.
        time.advance(9999ms);
        QVERIFY(!run->done);
        time.advance(1ms);
        QVERIFY(QTest::qWaitFor([&] { return run->done; }, 1000));
        const auto failure = failureOf<ApiException>(run);
        QVERIFY(failure);
        QCOMPARE(failure->code().value_or(kNone), "REQUEST_TIMEOUT");
    }

    void abortBeforeSendingAndInFlight() {
        ApiClient api;
        // The signal carries this exception, and the aborted requests fail with its code. That
        // tells an abort apart from the client's own failures, none of which uses API_UNREACHABLE
        // in these cases.
        const ApiException unreachable(0, QStringLiteral("API unreachable"),
                                       QStringLiteral("API_UNREACHABLE"));

        // Already completed: nothing is sent.
        auto early = AbortSignal::create();
        early->complete(unreachable);
        const auto before = failureOf<ApiException>(runUntilDone(ApiClient::runAbortable(
            [&]() -> QCoro::Task<Json> { co_return co_await api.get(ApiEndpoints::announcement); }, early)));
        QVERIFY(before);
        QCOMPARE(before->code().value_or(kNone), "API_UNREACHABLE");
        QCOMPARE(_stub->requests().size(), size_t(0));

        // In flight: a body whose second request stalls is cut short when the signal completes; a request
        // it makes afterwards fails before it is sent; a request outside the scope is untouched.
        _stub->script({{"path", "/api/ru-apps"}, {"action", "stall"}});
        auto signal = AbortSignal::create();
        bool firstOk = false;
        std::optional<ApiException> later;
        auto body = [&]() -> QCoro::Task<Json> {
            co_await api.get(ApiEndpoints::announcement); // resumes inside the scope
            firstOk = true;
            // C++ does not allow co_await inside a catch handler, so the exception is stored here
            // and the next request is made after the handler has ended.
            std::exception_ptr cut;
            try {
                co_return co_await api.get(ApiEndpoints::ruApps);
            } catch (const ApiException&) {
                cut = std::current_exception();
            }
            try {
                // The scope stays aborted after the first cut, so this request fails too. The
                // stub's empty record for the path shows later that it was never sent.
                co_await api.get(ApiEndpoints::blockedExtra);
            } catch (const ApiException& e) {
                later = e;
            }
            // Rethrowing the first failure makes it the result of the run, while the second one is
            // kept in later, so each can be checked separately.
            std::rethrow_exception(cut);
        };
        auto run = capture(ApiClient::runAbortable(body, signal));
        // Completing the signal before the stub has the request would test the case above again;
        // waiting for the record makes sure the request is really in flight.
        QVERIFY(QTest::qWaitFor([&] { return _stub->lastRequest(ApiEndpoints::ruApps).is_object(); }, 10000));
        signal->complete(unreachable);
        // Cut by the signal, not by the 10 s limit: that one would end it with REQUEST_TIMEOUT.
        QVERIFY(QTest::qWaitFor([&] { return run->done; }, 5000));
        QVERIFY(firstOk);
        const auto cut = failureOf<ApiException>(run);
        QVERIFY(cut);
        QCOMPARE(cut->code().value_or(kNone), "API_UNREACHABLE");
        QVERIFY(later);
        QCOMPARE(later->code().value_or(kNone), "API_UNREACHABLE");
        QVERIFY(_stub->lastRequest(ApiEndpoints::blockedExtra).is_null());

        // The scope must not stay behind in the code that started it. The same client then fetches
        // the path that was refused inside the scope, so the abort has not spoilt the client
        // either.
        QVERIFY(!AbortContext::current());
        QVERIFY(runUntilDone(api.get(ApiEndpoints::blockedExtra))->value);
    }

    void twoScopesNeverSeeEachOther() {
        // Two bodies interleave on one client; aborting one leaves the other's requests alone, also the
        // one it sends after being resumed while the first scope was being cut short.
        _stub->script({{"path", "/api/ru-apps"}, {"action", "stall"}});
        // The 400 ms delay is there to keep the second body suspended in its first request while
        // the first scope is aborted, so that its next request is sent after the abort.
        _stub->script({{"path", "/api/ru-direct"}, {"delay_ms", 400}});
        ApiClient api;
        auto first = AbortSignal::create();
        auto second = AbortSignal::create();
        auto stalled = capture(ApiClient::runAbortable(
            [&]() -> QCoro::Task<Json> { co_return co_await api.get(ApiEndpoints::ruApps); }, first));
        auto delayed = capture(ApiClient::runAbortable(
            [&]() -> QCoro::Task<Json> {
                co_await api.get(ApiEndpoints::ruDirect);
                // This request must look at its own signal, which is never completed. If it picked
                // up the first scope's signal, it would fail with NO_INTERNET and delayed would
                // hold an error instead of a value.
                co_return co_await api.get(ApiEndpoints::blockedExtra);
            },
            second));
        QVERIFY(QTest::qWaitFor([&] { return _stub->lastRequest(ApiEndpoints::ruApps).is_object(); }, 10000));
        first->complete(ApiException(0, QStringLiteral("No internet"), QStringLiteral("NO_INTERNET")));
        QVERIFY(QTest::qWaitFor([&] { return stalled->done && delayed->done; }, 10000));
        QCOMPARE(failureOf<ApiException>(stalled)->code().value_or(kNone), "NO_INTERNET");
        QVERIFY2(delayed->value, qPrintable(describeException(delayed->error)));
        QVERIFY(!AbortContext::current());
    }

    void everyClientComesFromTheHook() {
        int made = 0;
        const HttpClientHook previous = httpClientHook();
        // The hook counts and then hands out the default client, so the requests still work as
        // usual. Two calls on one ApiClient must count 2, which shows that the hook is asked for
        // each request and not once per object.
        setHttpClientHook([&made] {
            ++made;
            return defaultHttpClient();
        });
        ApiClient api;
        runUntilDone(api.get(ApiEndpoints::announcement));
        runUntilDone(api.get(ApiEndpoints::announcement));
        // Restored before the comparison, because a failing QCOMPARE returns at once and would
        // leave a hook installed that refers to the local counter after it is gone.
        setHttpClientHook(previous);
        QCOMPARE(made, 2);
    }
};

// Runs the tests under a QCoreApplication, which gives the network calls and timers their event
// loop without needing a display.
QTEST_GUILESS_MAIN(ApiClientTest)
#include "test_api_client.moc"
