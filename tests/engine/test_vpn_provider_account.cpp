// The engine's account actions over fakes in virtual time: sign-in outcomes under the reachability race,
// the automatic starts and the restored last server, sign-out and a sign-out racing a sign-in, the
// session the server ended, the chat-bot link, devices and the recovery code.

#include "support/capture.h"
#include "support/engine_harness.h"
#include "support/profile_builder.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

using Access = VpnProviderTestAccess;

namespace {

// The smallest profile that lets a signed-in user connect: one node with one transport. The tests
// use it as the answer to a profile load, and its first enabled endpoint as the active one.
VpnProfile oneNode() {
    return ProfileBuilder()
        .node(QStringLiteral("203.0.113.1"), QStringLiteral("Finland"))
        .transports({QStringLiteral("vless_ws")})
        .build();
}

// Packs the failure as an exception pointer, so it can sit in a test table or a fake until a
// request throws it. An empty code becomes no code at all, which leaves just the status and the
// text to go by, as in apiError(400, "the expired code").
std::exception_ptr apiError(int status, const QString& message, const QString& code = QString()) {
    return std::make_exception_ptr(
        ApiException(status, message, code.isEmpty() ? std::nullopt : std::optional<QString>(code)));
}

// Runs task, moving virtual time in 5 ms steps until it ends (at most limit); gives its value and the
// virtual milliseconds it took.
template <typename T>
std::pair<T, qint64> runTimed(EngineHarness& h, QCoro::Task<T> task, Millis limit = 30s) {
    // Virtual time stands still unless a test moves it, so the difference taken at the end is
    // exactly what the task waited for.
    const Millis started = h.time.monotonic();
    auto result = capture(std::move(task));
    // A task that never has to wait is already done here and reports 0 ms. Otherwise the steps
    // round the end up to the next 5 ms, which is why signInOutcomes allows that much on top.
    if (!result->done)
        h.time.advanceUntil([&] { return result->done; }, limit, 5ms);
    // Thrown because QVERIFY returns without a value and cannot be used in a function that has to
    // give one.
    if (!result->done)
        throw std::runtime_error("task did not end in virtual time");
    // Passes the task's own failure on to the test, so devices can expect an ApiException from
    // run.
    if (result->error)
        std::rethrow_exception(result->error);
    return {*result->value, (h.time.monotonic() - started).count()};
}

// For tests that do not care about the duration. The 30 s limit applies, so a request scripted to
// take 60 s passes only if the engine aborts it.
template <typename T> T run(EngineHarness& h, QCoro::Task<T> task) {
    return runTimed(h, std::move(task)).first;
}

} // namespace

// The data tables below carry these three types as columns, which needs them as metatypes.
Q_DECLARE_METATYPE(std::exception_ptr)
Q_DECLARE_METATYPE(ApiReachability)
Q_DECLARE_METATYPE(BotLinkTokenResult)

class VpnProviderAccountTest : public QObject {
    Q_OBJECT

private slots:
    void signInOutcomes_data() {
        // How long the request takes before it succeeds or fails.
        QTest::addColumn<int>("requestMs");
        // A null pointer stands for a request that succeeds.
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<ApiReachability>("verdict");
        // Counted from the start of the check, not of the sign-in. The check starts 1 s into the
        // request, or at once when a transport failure comes earlier.
        QTest::addColumn<int>("checkMs");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("key");
        // The virtual time at which the sign-in must return, which shows what it waited for.
        QTest::addColumn<int>("endsAtMs");

        const auto reachable = ApiReachability::reachable;
        const auto unreachable = ApiReachability::serverUnreachable;
        QTest::newRow("success") << 0 << std::exception_ptr() << reachable << 0 << true << "" << 0;
        // The check runs from 1 s to 6 s and would say unreachable, but the request succeeds at 2
        // s and wins.
        QTest::newRow("success after the check started")
            << 2000 << std::exception_ptr() << unreachable << 5000 << true << "" << 2000;
        // An answer from the server needs no verdict, so this and the similar rows below end at 0
        // ms.
        QTest::newRow("invalid code") << 0 << apiError(400, "bad", "INVALID_OR_EXPIRED_CODE") << reachable
                                      << 0 << false << "error_invalid_or_expired_code" << 0;
        // Without a code the message decides, with blanks around it and the case of its letters
        // ignored.
        QTest::newRow("invalid code by its text, any case")
            << 0 << apiError(400, "  Invalid or EXPIRED Code ") << reachable << 0 << false
            << "error_invalid_or_expired_code" << 0;
        QTest::newRow("expired code by its text") << 0 << apiError(400, "the expired code") << reachable << 0
                                                  << false << "error_invalid_or_expired_code" << 0;
        QTest::newRow("device already linked")
            << 0 << apiError(409, "x", "DEVICE_ALREADY_LINKED") << reachable << 0 << false
            << "error_device_already_linked" << 0;
        QTest::newRow("device already linked by its text")
            << 0 << apiError(409, "DEVICE_ALREADY_LINKED to another") << reachable << 0 << false
            << "error_device_already_linked" << 0;
        QTest::newRow("invalid recovery code")
            << 0 << apiError(400, "x", "INVALID_RECOVERY_CODE") << reachable << 0 << false
            << "error_invalid_recovery_code" << 0;
        // The code itself is also compared without regard to blanks and case.
        QTest::newRow("user not found") << 0 << apiError(404, "x", " user_not_found ") << reachable << 0
                                        << false << "error_user_not_found" << 0;
        // The status is 0 as for a transport failure, but the key ignores the verdict: unreachable
        // is scripted and the TLS key still wins.
        QTest::newRow("tls failure") << 0 << apiError(0, "handshake", "TLS_ERROR") << unreachable << 0
                                     << false << "error_tls_connection" << 0;
        // A code and a text that match nothing end in the general sign-in key.
        QTest::newRow("unknown code and text") << 0 << apiError(500, "boom", "SERVER_ERROR") << reachable << 0
                                               << false << "error_login_failed" << 0;
        QTest::newRow("not an api failure") << 0 << std::make_exception_ptr(std::runtime_error("x"))
                                            << reachable << 0 << false << "error_login_failed" << 0;
        // Transport failures take the verdict of the check started at once.
        QTest::newRow("network down, api reachable")
            << 500 << apiError(0, "down", "NETWORK_UNAVAILABLE") << reachable << 0 << false
            << "error_network_unavailable" << 500;
        // Differs from the row above in the verdict alone. The request fails at 500 ms, before the
        // timer would have started the check, and the check then answers at once.
        QTest::newRow("network down, api unreachable")
            << 500 << apiError(0, "down", "NETWORK_UNAVAILABLE") << unreachable << 0 << false
            << "error_api_unreachable" << 500;
        QTest::newRow("no internet") << 500 << apiError(0, "down", "NETWORK_UNAVAILABLE")
                                     << ApiReachability::noInternet << 0 << false << "error_no_internet"
                                     << 500;
        // The check started at 1 s finds the api reachable, which is no reason to abort, so the
        // request runs on to its own timeout at 3 s. The verdict then turns the timeout into a
        // slow api.
        QTest::newRow("timeout, api reachable") << 3000 << apiError(0, "slow", "REQUEST_TIMEOUT") << reachable
                                                << 0 << false << "error_api_slow" << 3000;
        // An unknown verdict adds nothing, so the key comes from the request's own code.
        QTest::newRow("timeout, verdict unknown")
            << 3000 << apiError(0, "slow", "REQUEST_TIMEOUT") << ApiReachability::unknown << 0 << false
            << "error_request_timeout" << 3000;
        // The check started by the timer aborts a hanging request once it has a verdict.
        QTest::newRow("hang, api unreachable") << 60000 << std::exception_ptr() << unreachable << 2000
                                               << false << "error_api_unreachable" << 3000;
        // The timer starts the check at 1 s and the verdict takes 2 s more, which ends the request
        // at 3 s instead of 60 s.
        QTest::newRow("hang, no internet") << 60000 << std::exception_ptr() << ApiReachability::noInternet
                                           << 2000 << false << "error_no_internet" << 3000;
        // The verdict is awaited only up to 10 s after the start.
        QTest::newRow("check slower than the budget")
            << 2000 << apiError(0, "slow", "REQUEST_TIMEOUT") << reachable << 12000 << false
            << "error_request_timeout" << 10000;
        // The request fails just when the 10 s are used up. The check begun at 1 s would need
        // until 13 s, so it is not awaited and the request's own code gives the key.
        QTest::newRow("failure after the budget")
            << 10000 << apiError(0, "down", "NETWORK_UNAVAILABLE") << unreachable << 12000 << false
            << "error_network_unavailable" << 10000;
    }
    void signInOutcomes() {
        QFETCH(int, requestMs);
        QFETCH(std::exception_ptr, error);
        QFETCH(ApiReachability, verdict);
        QFETCH(int, checkMs);
        QFETCH(bool, signedIn);
        QFETCH(QString, key);
        QFETCH(int, endsAtMs);

        EngineHarness h;
        h.account->requestDelay = Millis(requestMs);
        h.account->requestError = error;
        h.account->reachability = verdict;
        h.account->reachabilityDelay = Millis(checkMs);
        // Answers the profile load that follows a sign-in; canConnect is expected to be true in
        // the rows that succeed.
        h.profiles->refreshes.push_back({0ms, FakeProfileSource::fresh(oneNode()), {}});
        VpnProvider& e = h.engine();

        // Every row uses the anonymous sign-in, since the mapping and the race are under test here
        // and not the kind of request.
        const auto [result, ms] = runTimed(h, e.loginAnonymously());
        QCOMPARE(result, signedIn);
        QCOMPARE(e.messageKey().value_or(QString()), key);
        QCOMPARE(e.user().has_value(), signedIn);
        QCOMPARE(e.canConnect(), signedIn);
        QVERIFY(!e.isLoading());
        // The upper bound allows for the 5 ms steps of runTimed; the lower one catches a sign-in
        // that gave up too early.
        QVERIFY2(ms >= endsAtMs && ms <= endsAtMs + 5, qPrintable(QString::number(ms)));
        // The race never outlives the request: no timer of it is left behind.
        h.time.advance(15s);
        // The slowest check would end at 13 s, so by now it would have reported. A message changed
        // after the sign-in returned would show here.
        QCOMPARE(e.messageKey().value_or(QString()), key);
    }

    // The transport line names label, request code, verdict, mapped code and elapsed time.
    void transportFailureLines() {
        EngineHarness h;
        // The request is far slower than the check, so the verdict ends it: 1 s until the check
        // starts plus 2 s for the check gives the elapsed_ms=3000 expected below.
        h.account->requestDelay = 60s;
        h.account->reachability = ApiReachability::serverUnreachable;
        h.account->reachabilityDelay = 2s;
        VpnProvider& e = h.engine();
        QVERIFY(!run(h, e.login(QStringLiteral("123456"))));
        // The verdict that aborts the request also names the failure; no second check is made for
        // the mapping.
        QCOMPARE(h.account->reachabilityChecks, 1);
        QVERIFY2(
            h.consoleWith(QStringLiteral("TAVRIN_AUTH"))
                .contains(QStringLiteral("state=login_transport_failed code=API_UNREACHABLE "
                                         "verdict=serverUnreachable mapped=API_UNREACHABLE elapsed_ms=3000")),
            qPrintable(h.console.join(u'\n')));
        // The event log has its own wording: the label comes first and there is no mapped field.
        QVERIFY(h.eventsWith(QStringLiteral("auth"))
                    .contains(QStringLiteral("login transport_failed code=API_UNREACHABLE "
                                             "verdict=serverUnreachable elapsed_ms=3000")));
        // The aborted request then goes through the ordinary handling of api errors, with status 0
        // and the verdict as its code, and ends in a message key.
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_AUTH"))
                    .contains(QStringLiteral("state=provider_login_api_error status=0 code=API_UNREACHABLE "
                                             "mapped=error_api_unreachable")));
    }

    // Each sign-in sends its own request under its own log prefix; a phrase typed as a code is a
    // recovery sign-in. Every one loads the profile and the device count for the user.
    void signInKinds_data() {
        // 0 calls login, 1 loginAnonymously and 2 loginWithRecoveryCode.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("request");
        QTest::addColumn<QString>("prefix");
        QTest::newRow("code") << 0 << "123456"
                              << "code 123456"
                              << "provider_login";
        // Still kind 0: login itself has to notice the phrase and must then use the recovery
        // request and the recovery log prefix.
        QTest::newRow("phrase in the code field") << 0 << "alpha bravo charlie delta echo"
                                                  << "recovery alpha bravo charlie delta echo"
                                                  << "provider_recovery_login";
        QTest::newRow("anonymous") << 1 << ""
                                   << "anon"
                                   << "provider_anon";
        QTest::newRow("recovery") << 2 << "1234567890123456"
                                  << "recovery 1234567890123456"
                                  << "provider_recovery_login";
    }
    void signInKinds() {
        QFETCH(int, kind);
        QFETCH(QString, input);
        QFETCH(QString, request);
        QFETCH(QString, prefix);
        EngineHarness h;
        // The third entry has no device_id and is left out, hence the count of 2 expected below.
        h.account->getAnswer = Json::parse(R"({"devices":[{"device_id":"a"},{"device_id":"b"},{"x":1}]})");
        h.profiles->refreshes.push_back({0ms, FakeProfileSource::fresh(oneNode()), {}});
        VpnProvider& e = h.engine();
        // An old error is set first, so that the later check proves the sign-in cleared it.
        Access::setMessageKey(e, QStringLiteral("error_login_failed"));
        // The conditional evaluates one branch, so one sign-in is created, whichever kind the row
        // asks for.
        auto task = kind == 0   ? e.login(input)
                    : kind == 1 ? e.loginAnonymously()
                                : e.loginWithRecoveryCode(input);
        QVERIFY(run(h, std::move(task)));
        // The first request is the sign-in itself; the request for the devices comes after it.
        QCOMPARE(h.account->requests.first(), request);
        // The profile source must learn the id of the user who signed in, or it would load for
        // nobody.
        QCOMPARE(h.profiles->telegramId, QStringLiteral("100001"));
        QVERIFY(!e.messageKey());
        QVERIFY(e.profile());
        QCOMPARE(e.deviceCount(), 2);
        const QStringList auth = h.consoleWith(QStringLiteral("TAVRIN_AUTH"));
        QVERIFY(auth.contains(QStringLiteral("state=") + prefix + QStringLiteral("_start")));
        QVERIFY2(auth.contains(QStringLiteral("state=") + prefix + QStringLiteral("_success")),
                 qPrintable(auth.join(u'\n')));
        // This summary line carries no prefix and is the same for all the kinds.
        QVERIFY(auth.contains(
            QStringLiteral("auth_valid=true user_loaded=true config_loaded=true config_error=-")));
    }

    // A profile that cannot be loaded keeps the user signed in, with the warning and its class.
    void profileFailureKeepsTheUser() {
        EngineHarness h;
        // A scripted refresh holds its delay, its profile and its error. Here the profile is
        // missing and the error is set.
        h.profiles->refreshes.push_back({0ms, std::nullopt, apiError(503, "busy", "MAINTENANCE")});
        VpnProvider& e = h.engine();
        // The sign-in still returns true, because the account request itself succeeded.
        QVERIFY(run(h, e.loginAnonymously()));
        QVERIFY(e.user());
        QVERIFY(!e.profile());
        QCOMPARE(e.profileWarningKey(), QStringLiteral("warning_profile_refresh_failed"));
        // The class is the code of the failure behind the prefix config_.
        QCOMPARE(e.configErrorCategory(), QStringLiteral("config_MAINTENANCE"));
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_AUTH"))
                    .contains(QStringLiteral("auth_valid=true user_loaded=true config_loaded=false "
                                             "config_error=config_MAINTENANCE")));
    }

    // A slow profile load does not hold up the sign-in; the profile lands when it arrives.
    void slowProfileLoadsInTheBackground() {
        EngineHarness h;
        // Longer than the sign-in is willing to wait for a profile.
        h.profiles->refreshes.push_back({2s, FakeProfileSource::fresh(oneNode()), {}});
        VpnProvider& e = h.engine();
        const auto [ok, ms] = runTimed(h, e.loginAnonymously());
        QVERIFY(ok);
        // The request itself takes no time, so the whole 300 ms are the wait for the profile. The
        // value is exact because 300 is a multiple of the 5 ms step.
        QCOMPARE(ms, 300);
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_AUTH"))
                    .contains(QStringLiteral("state=config_refresh_timeout_background")));
        // Moves past the 2 s the load needs; nothing else is called, so the profile must arrive by
        // itself.
        h.time.advance(3s);
        QVERIFY(e.profile());
    }

    // A sign-out while the request runs leaves nobody signed in, here or in the account backend.
    void signOutDuringSignIn() {
        EngineHarness h;
        h.account->requestDelay = 2s;
        h.profiles->refreshes.push_back({0ms, FakeProfileSource::fresh(oneNode()), {}});
        VpnProvider& e = h.engine();
        // Started with capture and not with run, which would not return before the sign-in has
        // ended.
        auto result = capture(e.loginAnonymously());
        // Halfway through the 2 s request, so the sign-out finds it in flight.
        h.time.advance(1s);
        e.logout();
        // Reaches 3 s, past the moment when the request succeeds in the account fake.
        h.time.advance(2s);
        QVERIFY(result->done);
        // The sign-in ends normally with false; it neither throws nor reports a user who is gone.
        QCOMPARE(result->value, false);
        QVERIFY(!e.user());
        QVERIFY(!e.isAuthenticated());
        // The request went through after the sign-out, so the engine has to end that new session
        // in the backend as well.
        QVERIFY(!h.account->signedIn);
        QVERIFY(!h.profiles->telegramId);
        QVERIFY(!e.isLoading());
        QVERIFY(!e.profile());
    }

    // A profile load still running at sign-out is dropped when it lands.
    void signOutDropsTheLateProfile() {
        EngineHarness h;
        h.profiles->refreshes.push_back({2s, FakeProfileSource::fresh(oneNode()), {}});
        VpnProvider& e = h.engine();
        // Returns after 300 ms with the load still running until 2 s, so the sign-out below
        // overtakes it.
        QVERIFY(run(h, e.loginAnonymously()));
        e.logout();
        // Goes beyond the landing of the profile; checking earlier would prove nothing.
        h.time.advance(3s);
        QVERIFY(!e.profile());
        QVERIFY(!e.canConnect());
    }

    void signOutClearsTheSession() {
        EngineHarness h;
        h.profiles->refreshes.push_back({0ms, FakeProfileSource::fresh(oneNode()), {}});
        h.account->getAnswer = Json::parse(R"({"devices":[{"device_id":"a"}]})");
        VpnProvider& e = h.engine();
        QVERIFY(run(h, e.loginAnonymously()));
        QCOMPARE(e.deviceCount(), 1);
        // The server the user picked is a choice and not a trace of the session, so it has to
        // survive the sign-out.
        h.prefs->setString(QStringLiteral("vpn_selected_endpoint_id"), QStringLiteral("fi-1"));
        for (const char* key : {"vpn_last_confirmed_endpoint_id", "vpn_last_confirmed_server_ip",
                                "vpn_last_confirmed_expected_exit_ip", "vpn_last_confirmed_protocol",
                                "vpn_last_confirmed_location", "vpn_last_working_server_ip"})
            h.prefs->setString(QLatin1String(key), QStringLiteral("x"));
        // The first answer makes the stop necessary, the second confirms it, so no reset may
        // follow.
        h.runtime->isRunningAnswers = {true, false};
        // State, active endpoint and message are set directly, which gives the sign-out something
        // to clear without running a connect.
        Access::setState(e, VpnState::connected);
        Access::setActive(e, oneNode().enabledEndpoints().first());
        Access::setMessageKey(e, QStringLiteral("error_x"));
        // The epoch must stay the same when the user signs out; sessionEndedByTheServer shows it
        // rising when the server ends the session.
        const int epoch = e.sessionEpoch();

        e.logout();
        // No time has passed since logout, so these checks require the session to be cleared
        // before the call returns.
        QVERIFY(!e.user());
        QVERIFY(!e.profile());
        QVERIFY(!e.activeEndpoint());
        QVERIFY(!e.messageKey());
        QVERIFY(!e.deviceCount());
        // Compared with a default status, which covers all its fields and not just the state set
        // above.
        QCOMPARE(e.status(), VpnStatus());
        QCOMPARE(e.sessionEpoch(), epoch);
        QVERIFY(!h.profiles->telegramId);
        QVERIFY(!h.prefs->contains(QStringLiteral("vpn_last_confirmed_server_ip")));
        QVERIFY(!h.prefs->contains(QStringLiteral("vpn_last_working_server_ip")));
        QCOMPARE(h.prefs->getString(QStringLiteral("vpn_selected_endpoint_id")), QStringLiteral("fi-1"));
        h.time.advance(1s);
        // The tunnel is stopped in the background, so the stop is counted only after time has
        // moved.
        QCOMPARE(h.runtime->stopCalls, 1);
        QCOMPARE(h.runtime->resetCalls, 0);
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                    .contains(QStringLiteral("stopping VPN reason=logout")));
        // No connect follows a sign-out.
        h.time.advance(120s);
        // Two more minutes give a delayed reconnect the chance to show itself.
        QVERIFY(h.runtime->startCalls.isEmpty());
    }

    // A stop the runtime never confirms ends in a reset; an idle runtime is not stopped at all.
    void signOutStopsOnlyARunningTunnel_data() {
        QTest::addColumn<bool>("connecting");
        QTest::addColumn<QList<bool>>("running");
        QTest::addColumn<int>("stops");
        QTest::addColumn<int>("resets");
        QTest::newRow("idle") << false << QList<bool>{false} << 0 << 0;
        // The runtime already says it is not running, yet one stop is expected: the connecting
        // state alone is reason enough.
        QTest::newRow("connecting, stop confirmed") << true << QList<bool>{false} << 1 << 0;
        // The long list keeps the fake answering that it runs through every poll of the wait, so
        // the stop is never confirmed.
        QTest::newRow("running, stop never confirmed") << false << QList<bool>(400, true) << 1 << 1;
    }
    void signOutStopsOnlyARunningTunnel() {
        QFETCH(bool, connecting);
        QFETCH(QList<bool>, running);
        QFETCH(int, stops);
        QFETCH(int, resets);
        EngineHarness h;
        h.runtime->isRunningAnswers.assign(running.cbegin(), running.cend());
        VpnProvider& e = h.engine();
        if (connecting)
            Access::setState(e, VpnState::connecting);
        e.logout();
        // Long enough for the wait on the stop to give up and for the reset after it.
        h.time.advance(20s);
        QCOMPARE(h.runtime->stopCalls, stops);
        QCOMPARE(h.runtime->resetCalls, resets);
        if (resets)
            QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_STATE"))
                        .contains(QStringLiteral("runtime reset after logout result=true")));
    }

    // The next automatic sign-in learns that the server ended the session; only a signed-in user
    // (an offline start before) is sent back with a reason.
    void sessionEndedByTheServer_data() {
        // Whether an offline start has already put a user into the engine when the server refuses
        // the session.
        QTest::addColumn<bool>("cachedFirst");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("epoch");
        // The blank and the small letters show that the code is normalized before it is compared.
        QTest::newRow("device revoked") << true << " device_revoked"
                                        << "session_device_revoked" << 1;
        QTest::newRow("session gone") << true << "SESSION_NOT_FOUND"
                                      << "session_expired" << 1;
        // No user was shown as signed in, so there is nobody to send back: the reason stays empty
        // and the epoch stays 0.
        QTest::newRow("no offline start") << false << "DEVICE_REVOKED"
                                          << "" << 0;
    }
    void sessionEndedByTheServer() {
        QFETCH(bool, cachedFirst);
        QFETCH(QString, code);
        QFETCH(QString, reason);
        QFETCH(int, epoch);
        EngineHarness h;
        // A session stored in the account backend; the engine itself has no user until one of the
        // automatic starts.
        h.account->signedIn = User(QStringLiteral("100001"));
        VpnProvider& e = h.engine();
        if (cachedFirst)
            QVERIFY(run(h, e.tryCachedAutoLogin()));
        // Set after the offline start, so the refusal meets the automatic sign-in.
        h.account->requestError = apiError(401, "revoked", code);
        QVERIFY(!run(h, e.tryAutoLogin()));
        QVERIFY(!e.user());
        // The stored session is dropped too; kept, it would be refused again at the next start.
        QVERIFY(!h.account->signedIn);
        QCOMPARE(e.sessionEpoch(), epoch);
        QCOMPARE(e.consumeSessionEndedReason(), reason);
        // The reason can be read once: the first call hands it out and clears it, so the screen is
        // not sent back twice.
        QCOMPARE(e.consumeSessionEndedReason(), QString());
        QVERIFY(!e.isLoading());
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_AUTH"))
                    .contains(QStringLiteral("auth_valid=false user_loaded=false config_loaded=false")));
    }

    // A failure that is not a revocation keeps the offline start's user, with the profile warning.
    void autoSignInFailureKeepsACachedUser() {
        EngineHarness h;
        h.account->signedIn = User(QStringLiteral("100001"));
        VpnProvider& e = h.engine();
        QVERIFY(run(h, e.tryCachedAutoLogin()));
        h.account->requestError = apiError(0, "down", "NETWORK_UNAVAILABLE");
        // True although the request failed, because the user of the offline start stays signed in.
        QVERIFY(run(h, e.tryAutoLogin()));
        QVERIFY(e.user());
        // The bare code, without the config_ prefix seen in profileFailureKeepsTheUser: here the
        // sign-in request failed and not the profile load.
        QCOMPARE(e.configErrorCategory(), QStringLiteral("NETWORK_UNAVAILABLE"));
        QCOMPARE(e.profileWarningKey(), QStringLiteral("warning_profile_refresh_failed"));

        // A second harness with its own clock and no stored session. There is no user to keep, so
        // the same action returns false.
        EngineHarness cold;
        cold.account->requestError = apiError(500, "boom");
        QVERIFY(!run(cold, cold.engine().tryAutoLogin()));
        QVERIFY(!cold.engine().user());
    }

    void autoSignInWithoutASession() {
        EngineHarness h;
        VpnProvider& e = h.engine();
        QVERIFY(!run(h, e.tryCachedAutoLogin()));
        QVERIFY(!run(h, e.tryAutoLogin()));
        QVERIFY(!e.user());
        // Without a user no profile may be asked for.
        QVERIFY(h.profiles->refreshCalls.isEmpty());
    }

    // The offline start shows the last confirmed server before any profile is loaded.
    void cachedStartRestoresTheLastServer_data() {
        QTest::addColumn<QStringList>("stored"); // id, server, exit, protocol, location; "" absent
        QTest::addColumn<QStringList>("shown");  // id, title, location, server, exit, protocol
        // Taken from the endpoint class, so these rows follow the built-in addresses when they
        // change.
        const QString s1 = VpnEndpoint::server1Address();
        const QString s2 = VpnEndpoint::server2Address();
        // The address alone is enough for a restore. The id, location and protocol take defaults,
        // and the exit address falls back to the server address.
        QTest::newRow("unknown server, nothing else stored")
            << QStringList{"", "203.0.113.77", "", "", ""}
            << QStringList{"restored",     "servers_primary", "Finland",
                           "203.0.113.77", "203.0.113.77",    "hysteria2"};
        // Stored values win over the defaults. The title stays servers_primary because it follows
        // the address, which is not a built-in one.
        QTest::newRow("everything stored")
            << QStringList{"ep-9", "203.0.113.77", "198.51.100.9", "vless", "Sweden"}
            << QStringList{"ep-9", "servers_primary", "Sweden", "203.0.113.77", "198.51.100.9", "vless"};
        QTest::newRow("first built-in node")
            << QStringList{"", s1, "", "", ""}
            << QStringList{"restored", "servers_server_1", "Finland", s1, s1, "hysteria2"};
        // For a built-in address the location comes from the node as well: Netherlands here, where
        // an unknown address gives Finland.
        QTest::newRow("second built-in node")
            << QStringList{"", s2, "", "", ""}
            << QStringList{"restored", "servers_server_2", "Netherlands", s2, s2, "hysteria2"};
    }
    void cachedStartRestoresTheLastServer() {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, shown);
        EngineHarness h;
        const char* keys[] = {"vpn_last_confirmed_endpoint_id", "vpn_last_confirmed_server_ip",
                              "vpn_last_confirmed_expected_exit_ip", "vpn_last_confirmed_protocol",
                              "vpn_last_confirmed_location"};
        // Empty entries are not written at all, so the engine meets missing keys and not empty
        // strings.
        for (int i = 0; i < 5; ++i)
            if (!stored[i].isEmpty())
                h.prefs->setString(QLatin1String(keys[i]), stored[i]);
        h.account->signedIn = User(QStringLiteral("100001"));
        VpnProvider& e = h.engine();
        QVERIFY(run(h, e.tryCachedAutoLogin()));
        // Proves that the start is offline: the user and the server appear without a single
        // request.
        QVERIFY(h.account->requests.isEmpty());
        const auto shownEndpoint = e.activeEndpoint();
        QVERIFY(shownEndpoint);
        // Joined into lists, so one comparison covers all six fields and a mismatch names the
        // index that differs.
        QCOMPARE(QStringList({shownEndpoint->id(), shownEndpoint->titleKey(), shownEndpoint->location(),
                              shownEndpoint->serverIp(), shownEndpoint->expectedExitIp().value_or(QString()),
                              shownEndpoint->protocol()}),
                 shown);
        QVERIFY(shownEndpoint->enabled());
        QVERIFY(h.consoleWith(QStringLiteral("TAVRIN_AUTH"))
                    .contains(QStringLiteral("state=cached_session_restored")));
    }

    void claimLinkedAccount_data() {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("key");
        QTest::newRow("linked") << std::exception_ptr() << true << "";
        // A 404 is the normal answer while the user has not linked yet, so the message already
        // shown is left alone.
        QTest::newRow("not linked yet") << apiError(404, "none") << false << "before";
        // Other api errors do replace the message, while the row below shows that a failure of
        // another type does not.
        QTest::newRow("server error") << apiError(500, "boom") << false << "error_login_failed";
        QTest::newRow("not an api failure")
            << std::make_exception_ptr(std::runtime_error("x")) << false << "before";
    }
    void claimLinkedAccount() {
        QFETCH(std::exception_ptr, error);
        QFETCH(bool, signedIn);
        QFETCH(QString, key);
        EngineHarness h;
        h.account->requestError = error;
        h.account->requestDelay = 60s; // the claim is not raced: it waits as long as it takes
        h.account->reachability = ApiReachability::serverUnreachable;
        h.profiles->refreshes.push_back({0ms, FakeProfileSource::fresh(oneNode()), {}});
        VpnProvider& e = h.engine();
        // A message set beforehand tells the three outcomes apart: cleared after success, left as
        // it was, or replaced.
        Access::setMessageKey(e, QStringLiteral("before"));
        // Needs more than the default 30 s, or runTimed would throw before the 60 s request ends.
        const auto [result, ms] = runTimed(h, e.claimLinkedAccount(), 90s);
        QCOMPARE(result, signedIn);
        QCOMPARE(ms, 60000);
        // In a raced action the unreachable verdict scripted above would have ended the request
        // early. No check may even start here.
        QCOMPARE(h.account->reachabilityChecks, 0);
        QCOMPARE(e.messageKey().value_or(QString()), key);
        QCOMPARE(e.user().has_value(), signedIn);
    }

    void botLinkToken_data() {
        QTest::addColumn<QString>("token");
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<BotLinkTokenResult>("expected");
        const QString failed = QStringLiteral("telegram_link_token_failed");
        // The blanks around the token are cut off before it is handed out.
        QTest::newRow("token") << " tok-1 " << std::exception_ptr()
                               << BotLinkTokenResult{std::nullopt, "tok-1"};
        // Nothing is left after trimming, so a request that succeeded still counts as a failure.
        QTest::newRow("empty token") << "  " << std::exception_ptr()
                                     << BotLinkTokenResult{failed, std::nullopt};
        QTest::newRow("slow api") << "" << apiError(0, "slow", "REQUEST_TIMEOUT")
                                  << BotLinkTokenResult{"error_api_slow", std::nullopt};
        QTest::newRow("tls") << "" << apiError(0, "tls", "TLS_ERROR")
                             << BotLinkTokenResult{"error_tls_connection", std::nullopt};
        // The same code gives error_user_not_found in a sign-in. Here it has to become the general
        // key, since the user is not signing in.
        QTest::newRow("sign-in key is not shown")
            << "" << apiError(404, "x", "USER_NOT_FOUND") << BotLinkTokenResult{failed, std::nullopt};
        QTest::newRow("unexpected") << "" << std::make_exception_ptr(std::runtime_error("x"))
                                    << BotLinkTokenResult{failed, std::nullopt};
    }
    void botLinkToken() {
        QFETCH(QString, token);
        QFETCH(std::exception_ptr, error);
        QFETCH(BotLinkTokenResult, expected);
        EngineHarness h;
        h.account->linkCode.token = token;
        h.account->requestError = error;
        // Longer than the 1 s after which the check starts, so the answer arrives with the race
        // already under way.
        h.account->requestDelay = 1500ms;
        VpnProvider& e = h.engine();
        const BotLinkTokenResult got = run(h, e.requestBotLinkToken());
        QCOMPARE(got.errorKey, expected.errorKey);
        QCOMPARE(got.token, expected.token);
        // The failure travels in the result alone; the engine's own message must not change.
        QVERIFY(!e.messageKey());
    }

    void botLinkTokenIsRacedUnderItsLabel() {
        EngineHarness h;
        h.account->requestDelay = 60s;
        h.account->reachability = ApiReachability::noInternet;
        VpnProvider& e = h.engine();
        const auto [got, ms] = runTimed(h, e.requestBotLinkToken());
        QCOMPARE(got.errorKey, QStringLiteral("error_no_internet"));
        // The check starts at 1 s and answers at once, which aborts the 60 s request at that
        // moment.
        QCOMPARE(ms, 1000);
        // The transport line is the one a sign-in writes, with bot_link in place of login, so the
        // two can be told apart in the log.
        QVERIFY(!h.consoleWith(QStringLiteral("TAVRIN_AUTH"))
                     .filter(QStringLiteral("state=bot_link_transport_failed"))
                     .isEmpty());
        QVERIFY(h.eventsWith(QStringLiteral("auth"))
                    .contains(QStringLiteral("bot_link failed status=0 code=NO_INTERNET")));
    }

    void devices() {
        EngineHarness h;
        h.account->signedIn = User(QStringLiteral("100001"));
        // The last entry is a plain string and no object; it is skipped, which leaves the two
        // devices expected below.
        h.account->getAnswer =
            Json::parse(R"({"devices":[{"device_id":"a","name":"PC"},{"device_id":"b"},"x"]})");
        h.account->postAnswer = Json::parse(R"({"status":"ok"})");
        VpnProvider& e = h.engine();
        // Without a user nothing is asked.
        QVERIFY(run(h, e.fetchDevices()).isEmpty());
        // The account backend has a session, but the engine has no user before the offline start,
        // and the engine's user is what counts.
        QVERIFY(!run(h, e.revokeDevice(QStringLiteral("a"))));
        QVERIFY(h.account->requests.isEmpty());

        QVERIFY(run(h, e.tryCachedAutoLogin()));
        const QList<Device> list = run(h, e.fetchDevices());
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.first().name, QStringLiteral("PC"));
        QCOMPARE(h.account->requests.last(), QStringLiteral("GET /api/user/100001/devices"));

        // Set before the revoke, because a successful revoke loads the list again; the count of 1
        // below comes from this answer.
        h.account->getAnswer = Json::parse(R"({"devices":[{"device_id":"b"}]})");
        QVERIFY(run(h, e.revokeDevice(QStringLiteral("a"))));
        // The id is text in User but has to be sent as a JSON number.
        QVERIFY(h.account->lastPostBody == Json::parse(R"({"telegram_id":100001,"device_id":"a"})"));
        QCOMPARE(e.deviceCount(), 1);

        // The request succeeds but its status is not ok, so the revoke has to report false.
        h.account->postAnswer = Json::parse(R"({"status":"error"})");
        QVERIFY(!run(h, e.revokeDevice(QStringLiteral("b"))));

        // Request errors reach the devices screen.
        h.account->requestError = apiError(500, "boom");
        // Errors are thrown and not turned into an empty list, which the screen could not tell
        // from an account without devices.
        QVERIFY_THROWS_EXCEPTION(ApiException, run(h, e.fetchDevices()));
        QVERIFY_THROWS_EXCEPTION(ApiException, run(h, e.revokeDevice(QStringLiteral("b"))));
    }

    void revokeNeedsANumericUserId() {
        EngineHarness h;
        // This id cannot become the number that the body of the revoke request needs.
        h.account->signedIn = User(QStringLiteral("anon-7"));
        VpnProvider& e = h.engine();
        QVERIFY(run(h, e.tryCachedAutoLogin()));
        QVERIFY(!run(h, e.revokeDevice(QStringLiteral("a"))));
        // Filtered by method, because other requests may be recorded; what counts is that no
        // revoke was sent.
        QVERIFY(h.account->requests.filter(QStringLiteral("POST")).isEmpty());
    }

    void recoveryCode_data() {
        QTest::addColumn<std::exception_ptr>("error");
        QTest::addColumn<QString>("phrase");
        QTest::addColumn<QString>("key");
        QTest::newRow("issued") << std::exception_ptr() << "alpha bravo charlie delta echo"
                                << "";
        // The key comes straight from the code: the same timeout gives error_api_slow for the
        // chat-bot link.
        QTest::newRow("api failure") << apiError(0, "x", "REQUEST_TIMEOUT") << ""
                                     << "error_request_timeout";
        // A failure without an api code gets a key of its own and not the general sign-in key.
        QTest::newRow("other failure") << std::make_exception_ptr(std::runtime_error("x")) << ""
                                       << "recovery_code_error";
    }
    void recoveryCode() {
        QFETCH(std::exception_ptr, error);
        QFETCH(QString, phrase);
        QFETCH(QString, key);
        EngineHarness h;
        h.account->requestError = error;
        VpnProvider& e = h.engine();
        // No phrase and an empty phrase look the same here; the message key checked next tells
        // failure from success.
        QCOMPARE(run(h, e.issueRecoveryCode()).value_or(QString()), phrase);
        QCOMPARE(e.messageKey().value_or(QString()), key);
    }

    // An engine destroyed while a sign-in waits for its verdict leaves nothing behind to crash.
    void destroyedDuringSignIn() {
        EngineHarness h;
        h.account->requestDelay = 60s;
        // The check starts at 1 s and would answer at 4 s, so at 1.5 s both the request and the
        // check are pending.
        h.account->reachabilityDelay = 3s;
        auto result = capture(h.engine().loginAnonymously());
        h.time.advance(1500ms);
        // The engine goes while its sign-in is suspended; the clock and the fakes of the harness
        // stay, so the pending timers still fire.
        h.destroyEngine();
        // Passes the end of the check at 4 s and of the request at 60 s, the moments at which
        // something could still reach for the engine.
        h.time.advance(70s);
        // The sign-in must come to an end and not stay suspended; its value is not checked.
        QVERIFY(result->done);
    }
};

QTEST_GUILESS_MAIN(VpnProviderAccountTest)
#include "test_vpn_provider_account.moc"
