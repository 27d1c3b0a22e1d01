// The account actions: sign-in under the reachability race, the automatic starts, sign-out and the
// session's end, the account's devices and the recovery code. The screens reach sign-in only here.

#include "base/async.h"
#include "engine/endpoint_order.h"
#include "engine/vpn_provider.h"
#include "models/message_keys.h"
#include "runtime/runtime_session_log.h"

#include <chrono>

namespace tavrin {

using namespace std::chrono_literals;

namespace {

// A request that answers within a second cancels this timer, so the check costs nothing in the
// usual case; a slower one gets the check running beside it.
constexpr Millis kReachabilityCheckDelay = 1s;
// Counted from the start of the request, not from its failure: a transport failure after 4 s
// leaves 6 s to wait for the verdict.
constexpr Millis kVerdictBudget = 10s;
// Bounds how long a sign-in is held up by loading the profile. Running out of it is not an error:
// the user stays signed in and a background refresh is scheduled.
constexpr Millis kProfileLoadLimit = 300ms;

// A missing code and an empty one both become "-", so the code= field of a log line is never
// blank.
QString codeOrDash(const ApiException& e) {
    const QString code = e.code().value_or(QString());
    return code.isEmpty() ? QStringLiteral("-") : code;
}

QString errorKind(std::exception_ptr error) {
    return RuntimeSessionLog::safeError(std::move(error));
}

// One sign-in request's race against the reachability check: the check starts once, from the timer
// or after a transport failure, and a verdict that explains the failure aborts the request.
struct ReachabilityRace {
    // Shared by the request and the check. Completing it with a failure is how the check ends a
    // request that is still waiting.
    std::shared_ptr<AbortSignal> signal = AbortSignal::create();
    // The race holds the backend itself, so the detached check does not depend on the provider
    // being alive.
    std::shared_ptr<EngineAccountBackend> account;
    Scheduler::TimerId timer = 0;
    bool checkStarted = false;
    ApiReachability verdict = ApiReachability::unknown;
    // Set after `verdict` is stored, also when the check threw, so a waiter is not left hanging
    // and reads the final value.
    OneShotEvent checked;
};

// Both the timer and the failure path of `_loginRequest` call this; `checkStarted` turns the
// second call into a no-op, so one request has at most one check.
void startReachabilityCheck(const std::shared_ptr<ReachabilityRace>& race) {
    if (race->checkStarted)
        return;
    race->checkStarted = true;
    // The race is passed as a parameter and not captured. A coroutine keeps its parameters in its
    // own frame, while captures live in the lambda object, which is gone once this function
    // returns and the check is still suspended.
    auto run = [](std::shared_ptr<ReachabilityRace> r) -> QCoro::Task<void> {
        ApiReachability verdict = ApiReachability::unknown;
        try {
            verdict = co_await r->account->checkReachability();
        } catch (...) {
            // A check that fails tells nothing.
        }
        // The order matters: the verdict must be in place before the event wakes the code that
        // reads it.
        r->verdict = verdict;
        r->checked.set();
        // A verdict that maps to no failure lets the request run on. The `completed()` test keeps
        // a signal that is already completed from being completed again.
        if (auto failure = accountErrors::verdictFailure(verdict); failure && !r->signal->completed())
            r->signal->complete(*failure);
    };
    // The check is no request of the sign-in: it must not run under its abort scope.
    AbortContext::Enter outside(nullptr);
    startDetached(run(race), QStringLiteral("login_reachability_check"));
}

} // namespace

// What differs between the ways to sign in; `_signIn` does the rest. `label` names the request in
// the transport-failure lines, `prefix` starts the state= lines.
struct VpnProvider::SignInKind {
    QString label;
    QString prefix;
    // The unexpected-error line; %1 is the error kind.
    QString unexpectedLine;
    // Adds extra log lines for the code sign-in; the control flow is the same for the other kinds.
    bool codeLogin = false;
};

// --- The reachability race ---

template <typename T>
QCoro::Task<T> VpnProvider::_loginRequest(QString label, std::function<QCoro::Task<T>()> request) {
    // The provider may be destroyed while this coroutine is suspended. The copy of `_life`
    // outlives it and tells, after each wait, whether members may still be touched.
    const auto life = _life;
    // Clock and scheduler are bound before the first suspension, so the code after a wait reaches
    // them without going through the provider. Both must outlive the request.
    const Clock& clock = _clock;
    Scheduler& scheduler = _scheduler;
    const Millis started = clock.monotonic();
    auto race = std::make_shared<ReachabilityRace>();
    race->account = _authService;
    // The callback owns the race, so the timer can fire safely whatever has become of this
    // coroutine's frame.
    race->timer = scheduler.singleShot(kReachabilityCheckDelay, [race] { startReachabilityCheck(race); });

    std::optional<T> result;
    std::optional<ApiException> failure;
    std::exception_ptr otherFailure;
    try {
        auto abortable = ApiClient::runAbortable(std::move(request), race->signal);
        result.emplace(co_await std::move(abortable));
    } catch (const ApiException& e) {
        failure = e;
    } catch (...) {
        otherFailure = std::current_exception();
    }
    // Success, an API error that is not a transport failure, and any other exception need no
    // verdict: the timer is stopped and the outcome is passed on at once. Only a transport failure
    // goes on to the check.
    if (!failure || !accountErrors::isTransportFailure(*failure)) {
        scheduler.cancel(race->timer);
        if (otherFailure)
            std::rethrow_exception(otherFailure);
        if (failure)
            throw *failure;
        co_return std::move(*result);
    }

    // Does nothing if the timer has already started the check. A request that fails after 0.3 s
    // starts it here, without waiting for the full second.
    startReachabilityCheck(race);
    // With the failure at 0.3 s, about 9.7 s remain. A failure after more than 10 s leaves
    // nothing, and then only a verdict that is already there counts.
    const Millis remaining = kVerdictBudget - (clock.monotonic() - started);
    ApiReachability verdict = ApiReachability::unknown;
    // A finished check is used even when the budget is spent, since reading it takes no waiting.
    if (race->checked.isSet()) {
        verdict = race->verdict;
    } else if (remaining > Millis(0)) {
        // If the wait times out, `verdict` stays `unknown` and the failure is mapped without an
        // explanation.
        auto waited = withTimeout(scheduler, race->checked.wait(), remaining);
        if (co_await std::move(waited))
            verdict = race->verdict;
    }
    // After an early failure the timer is still pending and holds the race; cancelling releases
    // it.
    scheduler.cancel(race->timer);
    const ApiException mapped = accountErrors::mappedFailure(*failure, verdict);
    // Logging needs the provider, the throw does not: the caller gets the mapped failure either
    // way and makes its own `alive` check.
    if (life->alive) {
        const qint64 elapsed = (clock.monotonic() - started).count();
        _logAuth(QStringLiteral("state=%1_transport_failed code=%2 verdict=%3 mapped=%4 elapsed_ms=%5")
                     .arg(label, codeOrDash(*failure), toString(verdict), codeOrDash(mapped))
                     .arg(elapsed));
        _diagEvent(QStringLiteral("auth"),
                   QStringLiteral("%1 transport_failed code=%2 verdict=%3 elapsed_ms=%4")
                       .arg(label, codeOrDash(*failure), toString(verdict))
                       .arg(elapsed));
    }
    throw mapped;
}

// --- Sign-in ---

// The arguments of the awaited calls below are named: GCC 12 may destroy a temporary of a co_await's
// full expression twice.
QCoro::Task<bool> VpnProvider::login(QString code) {
    // A recovery phrase typed where the code belongs is sent to the recovery sign-in, so the user
    // need not choose the right field.
    if (AuthService::looksLikeRecoveryPhrase(code)) {
        auto recovery = loginWithRecoveryCode(std::move(code));
        co_return co_await std::move(recovery);
    }
    const auto account = _authService;
    SignInKind kind{QStringLiteral("login"), QStringLiteral("provider_login"),
                    QStringLiteral("state=provider_login_unexpected_error type=%1 mapped=error_login_failed"),
                    true};
    // The closure owns the backend pointer and a copy of the code, so the request itself does not
    // read the provider.
    std::function<QCoro::Task<User>()> request = [account, code] {
        return account->loginWithTelegramId(code);
    };
    auto task = _signIn(std::move(kind), std::move(request));
    co_return co_await std::move(task);
}

QCoro::Task<bool> VpnProvider::loginAnonymously() {
    const auto account = _authService;
    SignInKind kind{QStringLiteral("anon"), QStringLiteral("provider_anon"),
                    QStringLiteral("state=provider_anon_unexpected_error type=%1"), false};
    std::function<QCoro::Task<User>()> request = [account] { return account->loginAnonymously(); };
    auto task = _signIn(std::move(kind), std::move(request));
    co_return co_await std::move(task);
}

QCoro::Task<bool> VpnProvider::loginWithRecoveryCode(QString phrase) {
    const auto account = _authService;
    SignInKind kind{QStringLiteral("recovery_login"), QStringLiteral("provider_recovery_login"),
                    QStringLiteral("state=provider_recovery_login_unexpected type=%1"), false};
    std::function<QCoro::Task<User>()> request = [account, phrase] {
        return account->loginWithRecoveryCode(phrase);
    };
    auto task = _signIn(std::move(kind), std::move(request));
    co_return co_await std::move(task);
}

QCoro::Task<bool> VpnProvider::_signIn(SignInKind kind, std::function<QCoro::Task<User>()> request) {
    const auto life = _life;
    // `logout()` raises `_sessionId`. If this sign-in starts in session 5 and the user signs out
    // meanwhile, `_adoptSignedInUser` finds 6 and drops the late answer.
    const int session = _sessionId;
    _logAuth(QStringLiteral("state=%1_start").arg(kind.prefix));
    _setLoading(true);
    // Separates a failed sign-in from trouble after it: once the user is adopted, an unexpected
    // error becomes a profile warning and the sign-in still counts.
    bool userSet = false;
    bool result = false;
    try {
        auto requested = _loginRequest<User>(kind.label, std::move(request));
        const User user = co_await std::move(requested);
        // With the provider gone, not even the loading flag may be reset; this return skips
        // everything that touches members.
        if (!life->alive)
            co_return false;
        // A dropped user is no exception: control falls through to the end, the loading flag is
        // cleared and the result is false.
        if (_adoptSignedInUser(user, session, kind.prefix)) {
            userSet = true;
            if (kind.codeLogin)
                _logAuth(QStringLiteral("state=provider_user_loaded"));
            // Failures of the profile load are turned into warnings inside this call, so a user
            // without a profile still reaches the success line below.
            co_await _loadUserData();
            if (!life->alive)
                co_return true;
            _messageKey.reset();
            _logAuth(QStringLiteral("state=%1_success").arg(kind.prefix));
            result = true;
        }
    } catch (const ApiException& e) {
        if (!life->alive)
            co_return false;
        const QString key = accountErrors::authErrorKey(e);
        _messageKey = key;
        _logAuth(QStringLiteral("state=%1_api_error status=%2 code=%3 mapped=%4")
                     .arg(kind.prefix)
                     .arg(e.statusCode())
                     .arg(codeOrDash(e), key));
    } catch (...) {
        if (!life->alive)
            co_return userSet;
        const auto error = std::current_exception();
        // The account works but its data does not, so the warning key is set and `_messageKey` is
        // cleared; the screen must not report a failed login.
        if (userSet) {
            _profileWarningKey = message_keys::kWarningProfileRefreshFailed;
            _configErrorCategory = configErrorCategoryFor(error);
            _messageKey.reset();
            if (kind.codeLogin)
                _logAuth(QStringLiteral("state=provider_login_config_error type=%1 category=%2")
                             .arg(errorKind(error), *_configErrorCategory));
            result = true;
        } else {
            _messageKey = message_keys::kErrorLoginFailed;
            _logAuth(kind.unexpectedLine.arg(errorKind(error)));
        }
    }
    // Every path on which the provider is still alive ends here, so the loading flag set at the
    // top cannot stay on.
    _setLoading(false);
    co_return result;
}

// The gate through which each sign-in path sets `_user`. `session` must be the number read before
// the request was sent. There is no suspension between the comparison and the assignment, so a
// sign-out cannot slip in between. It writes members, so callers check `life->alive` first.
bool VpnProvider::_adoptSignedInUser(const User& user, int session, const QString& prefix) {
    if (_sessionId != session) {
        // Signed out while the request ran: the session it saved is not wanted any more.
        _authService->logout();
        _logAuth(QStringLiteral("state=%1_dropped reason=signed_out").arg(prefix));
        return false;
    }
    _user = user;
    // Must precede `_loadUserData`, which the callers run next and which loads this user's
    // configuration. `logout()` clears the id again.
    _vpnConfigService->setTelegramId(user.telegramId());
    return true;
}

QCoro::Task<void> VpnProvider::_loadUserData() {
    const auto life = _life;
    const int session = _sessionId;
    _logAuth(QStringLiteral("state=load_user_data_start"));
    // Detached, so a slow device request does not delay the sign-in; `refreshDeviceCounts`
    // swallows its own errors.
    startDetached(refreshDeviceCounts(), QStringLiteral("refresh_device_counts"));
    _logAuth(QStringLiteral("state=config_refresh_start"));

    std::exception_ptr failure;
    try {
        // Goes through `_refreshProfileForSession` and not straight to `refreshVpnConfig`, so a
        // load that finishes after a sign-out has its result removed.
        auto limited = withTimeout(_scheduler, _refreshProfileForSession(false, false), kProfileLoadLimit);
        const auto loaded = co_await std::move(limited);
        if (!life->alive)
            co_return;
        // An empty `loaded` means the time limit passed. A load that needs 900 ms lands here after
        // 300 ms, sets no warning and leaves the profile to the background refresh.
        _logAuth(loaded ? QStringLiteral("state=config_refresh_success")
                        : QStringLiteral("state=config_refresh_timeout_background"));
        // Scheduled after a success as well as after a timeout, but not once the session this load
        // began in has ended.
        if (!_disposed && _sessionId == session)
            _scheduleBackgroundConfigRefresh(true);
    } catch (const ApiException& e) {
        if (!life->alive)
            co_return;
        _logAuth(QStringLiteral("state=config_refresh_api_error status=%1 code=%2")
                     .arg(e.statusCode())
                     .arg(codeOrDash(e)));
        failure = std::current_exception();
    } catch (...) {
        if (!life->alive)
            co_return;
        // Both handlers only log and keep the exception; the block below then treats API and other
        // errors alike.
        failure = std::current_exception();
    }
    if (failure) {
        // Profile and endpoints go together, so an endpoint does not stay active without the
        // profile it came from. The "config_" prefix marks the category as coming from this load.
        _profile.reset();
        _activeEndpoint.reset();
        _tryingEndpoint.reset();
        _profileWarningKey = message_keys::kWarningProfileRefreshFailed;
        _configErrorCategory = QStringLiteral("config_") + configErrorCategoryFor(failure);
        _messageKey.reset();
    }
    // A profile at hand makes an earlier load error obsolete. Only the refresh warning is removed;
    // a warning set for another reason stays.
    if (_profile) {
        _configErrorCategory.reset();
        if (_profileWarningKey == message_keys::kWarningProfileRefreshFailed)
            _profileWarningKey.reset();
    }
    _logAuth(QStringLiteral("auth_valid=%1 user_loaded=%2 config_loaded=%3 config_error=%4")
                 .arg(boolText(_authService->user().has_value()), boolText(_user.has_value()),
                      boolText(_profile.has_value()), _configErrorCategory.value_or(QStringLiteral("-"))));
    _notify();
}

QCoro::Task<VpnConfigRefreshResult> VpnProvider::_refreshProfileForSession(bool force, bool notify) {
    const auto life = _life;
    // Read before the refresh starts, to be compared after it ends.
    const int session = _sessionId;
    VpnConfigRefreshResult result = co_await refreshVpnConfig(force, notify);
    // `refreshVpnConfig` writes into the provider. If the session changed meanwhile, what it wrote
    // belongs to the account that left and is wiped; the result is still returned to the waiting
    // caller.
    if (life->alive && _sessionId != session)
        _dropProfileOfEndedSession(session);
    co_return result;
}

// Clears what a late refresh may have filled in after `logout()` had already emptied it, including
// the cached connect configuration. Without this the next account could start with the previous
// one's profile. `session` serves the log line only.
void VpnProvider::_dropProfileOfEndedSession(int session) {
    _profile.reset();
    _pendingProfile.reset();
    _activeEndpoint.reset();
    _tryingEndpoint.reset();
    _invalidateConnectConfigCache();
    _logAuth(QStringLiteral("state=profile_dropped reason=session_ended session=%1").arg(session));
    _notify();
}

// --- Automatic sign-in ---

QCoro::Task<bool> VpnProvider::tryAutoLogin() {
    const auto life = _life;
    const auto account = _authService;
    const int session = _sessionId;
    _setLoading(true);
    bool result = false;
    std::optional<ApiException> apiError;
    std::exception_ptr otherError;
    try {
        const auto user = co_await account->restoreSavedSession();
        if (!life->alive)
            co_return false;
        // No saved session is a normal start, not an error: leftover state is cleared and the
        // result is false without a message.
        if (!user) {
            _clearRuntimeAfterUnauthenticated();
        } else if (_adoptSignedInUser(*user, session, QStringLiteral("auto_login"))) {
            co_await _loadUserData();
            if (!life->alive)
                co_return true;
            _messageKey.reset();
            result = true;
        }
    } catch (const ApiException& e) {
        // The errors are carried out of the handlers because C++ forbids `co_await` inside a catch
        // block, and clearing the saved session below has to be awaited.
        apiError = e;
    } catch (...) {
        otherError = std::current_exception();
    }
    if (!life->alive)
        co_return false;

    // Only a rejection by the server ends the session. Other errors, such as a lost connection,
    // take the branch below and keep the user signed in if one is set.
    if (apiError && AuthService::isSessionRevokedByServer(*apiError)) {
        try {
            co_await account->clearInvalidSavedSession();
        } catch (...) {
            // The saved session was removed before the failure reached us; nothing is left to clear.
        }
        if (!life->alive)
            co_return false;
        _endSessionRejectedAtStartup(*apiError);
        _logAuth(QStringLiteral("auth_valid=false user_loaded=false config_loaded=false"));
        result = false;
    } else if (apiError || otherError) {
        // `_user` may have been set earlier, for instance by `tryCachedAutoLogin`. It is left
        // alone, and the result follows it: true with a user, false without.
        _profileWarningKey = message_keys::kWarningProfileRefreshFailed;
        _configErrorCategory = apiError ? configErrorCategoryFor(std::make_exception_ptr(*apiError))
                                        : QStringLiteral("unexpected_") + errorKind(otherError);
        _messageKey.reset();
        const QString signedIn = boolText(_user.has_value());
        // The format uses %1 twice and one argument fills both places, so the profile flag is %2
        // and the category %3.
        _logAuth(QStringLiteral("auth_valid=%1 user_loaded=%1 config_loaded=%2 config_error=%3")
                     .arg(signedIn, boolText(_profile.has_value()), *_configErrorCategory));
        result = _user.has_value();
    }
    _setLoading(false);
    co_return result;
}

QCoro::Task<bool> VpnProvider::tryCachedAutoLogin() {
    const auto life = _life;
    const auto account = _authService;
    const int session = _sessionId;
    // Restores the session through `restoreCachedSession`, without the loading flag and without
    // loading the profile or the devices. An error is logged and gives false; it sets no message
    // for the user.
    try {
        const auto user = co_await account->restoreCachedSession();
        if (!life->alive)
            co_return false;
        if (!user) {
            _clearRuntimeAfterUnauthenticated();
            co_return false;
        }
        if (!_adoptSignedInUser(*user, session, QStringLiteral("cached_session")))
            co_return false;
        co_await _loadSelectedProtocol();
        if (!life->alive)
            co_return true;
        // Needs an adopted user: the stored endpoint is the last one confirmed before the restart,
        // and `logout()` deletes it.
        _restoreLastConfirmedEndpointFromPrefs();
        _messageKey.reset();
        _logAuth(QStringLiteral("state=cached_session_restored"));
        _notify();
        co_return true;
    } catch (...) {
        if (life->alive)
            _logAuth(QStringLiteral("state=cached_session_restore_failed type=%1")
                         .arg(errorKind(std::current_exception())));
    }
    co_return false;
}

void VpnProvider::_restoreLastConfirmedEndpointFromPrefs() {
    try {
        // The server address is the one required value. Without it nothing is restored, even if an
        // id is stored.
        const QString serverIp = _prefs.getString(QLatin1String(kLastConfirmedServerKey)).value_or(QString());
        if (serverIp.isEmpty())
            return;
        const auto storedId = _prefs.getString(QLatin1String(kLastConfirmedIdKey));
        const QList<VpnEndpoint> enabled = _rawEnabledEndpoints();
        // Three steps: the stored id among the enabled endpoints, then the first one with the same
        // address, then an endpoint built from the stored values.
        std::optional<VpnEndpoint> found =
            storedId ? endpointOrder::findById(enabled, *storedId) : std::nullopt;
        // The id may be gone from the list while the server is still there, so the address is
        // tried before giving up on a known endpoint.
        if (!found)
            for (const auto& e : enabled)
                if (e.serverIp() == serverIp) {
                    found = e;
                    break;
                }
        if (!found) {
            // Chooses the defaults for the built endpoint. With the second server's address and no
            // stored location, the title is `kServersServer2` and the location "Netherlands"; an
            // address that matches neither server gets `kServersPrimary` and "Finland".
            const bool second = serverIp == VpnEndpoint::server2Address();
            VpnEndpoint::Fields f;
            f.id = storedId && !storedId->isEmpty() ? *storedId : QStringLiteral("restored");
            f.titleKey = serverIp == VpnEndpoint::server1Address() ? message_keys::kServersServer1
                         : second                                  ? message_keys::kServersServer2
                                                                   : message_keys::kServersPrimary;
            f.location = _prefs.getString(QLatin1String(kLastConfirmedLocationKey))
                             .value_or(second ? QStringLiteral("Netherlands") : QStringLiteral("Finland"));
            f.serverIp = serverIp;
            // Without a stored exit address, the traffic is expected to leave from the server's
            // own address.
            f.expectedExitIp = _prefs.getString(QLatin1String(kLastConfirmedExitKey)).value_or(serverIp);
            f.protocol = _prefs.getString(QLatin1String(kLastConfirmedProtocolKey))
                             .value_or(QStringLiteral("hysteria2"));
            f.enabled = true;
            f.priority = 0;
            found = VpnEndpoint(std::move(f));
        }
        // Only the endpoint is set. The connection status is untouched, so this does not claim
        // that a tunnel is up.
        _activeEndpoint = found;
        _logState(QStringLiteral("last_confirmed_endpoint_restored id=%1").arg(found->id()));
    } catch (...) {
        _logState(QStringLiteral("last_confirmed_endpoint_restore_failed"));
    }
}

// --- Sign-out and the session's end ---

void VpnProvider::logout() {
    _logState(QStringLiteral("logout requested clearing_vpn_state=true"));
    ++_switchGeneration;
    // Must come before the resets below. A QCoro task runs at once up to its first suspension, so
    // `_stopVpnOnLogout` reads `_status` and `_switchInProgress` while they still describe the
    // running connection.
    startDetached(_stopVpnOnLogout(), QStringLiteral("logout_stop_vpn"));

    _authService->logout();
    _vpnConfigService->clearTelegramId();

    // From here on, sign-ins, profile refreshes and device requests still in flight hold an older
    // number and discard what they bring back.
    ++_sessionId;
    _invalidateConnectEpisode(QStringLiteral("signed_out"));

    _cancelTimer(_overallConnectTimer);
    _stopTunnelWatch();

    _user.reset();
    _profile.reset();
    _pendingProfile.reset();
    _activeEndpoint.reset();
    _tryingEndpoint.reset();
    _selectedEndpointId.reset();
    _heldSelectionId.reset();
    _failoverInProgress = false;
    _switchInProgress = false;
    _switchOrigin.reset();
    _profileWarningKey.reset();
    _messageKey.reset();
    _connectNotice.reset();
    _confirmedEndpointByNode.clear();
    _lastWorkingNode.reset();
    // The account's devices belong to the account that just left.
    _deviceCount.reset();
    _devices.clear();
    _invalidateConnectConfigCache();
    _status = VpnStatus();

    // Otherwise the next cached start would bring back the endpoint of the account that left.
    _clearLastConfirmedEndpointPrefs();
    // Listeners are told once, after all fields are reset, so they do not see a half-cleared
    // state.
    _notify();
}

QCoro::Task<void> VpnProvider::_stopVpnOnLogout() {
    const auto life = _life;
    const auto runtime = _nativeVpn;
    // While connecting or switching, the tunnel may not be reported as running yet. The query is
    // skipped then, so that a "no" cannot end the clean-up too early.
    const bool mustStop = _status.state() == VpnState::connecting || _switchInProgress;
    try {
        if (!mustStop) {
            const bool running = co_await runtime->isRunning();
            if (!running)
                co_return;
        }
        if (!life->alive)
            co_return;
        // Two stages: an orderly stop first, and a reset of the runtime if the stop is not
        // confirmed.
        auto stop = _stopVpnAndWait(QStringLiteral("logout"));
        const bool stopped = co_await std::move(stop);
        if (!life->alive || stopped)
            co_return;
        _logState(QStringLiteral("stop unconfirmed reason=logout — resetting runtime"));
        const bool reset = co_await runtime->reset();
        if (life->alive)
            _logState(QStringLiteral("runtime reset after logout result=%1").arg(boolText(reset)));
    } catch (...) {
        // The sign-out is complete without this task and nobody waits for it, so a failure is only
        // logged.
        if (life->alive)
            _logState(QStringLiteral("stopVpn failed reason=logout_ignored"));
    }
}

void VpnProvider::_clearLastConfirmedEndpointPrefs() {
    try {
        for (const char* key : {kLastConfirmedIdKey, kLastConfirmedServerKey, kLastConfirmedExitKey,
                                kLastConfirmedProtocolKey, kLastConfirmedLocationKey, kLastWorkingServerKey})
            _prefs.remove(QLatin1String(key));
    } catch (...) {
        _logState(QStringLiteral("last_confirmed_endpoint_clear_failed"));
    }
}

void VpnProvider::_endSessionAfterRevocation(const ApiException& e) {
    // Several requests can be rejected for the same revoked session. The first one signs out and
    // resets `_user`; the rest stop here, so the reason and the epoch are set once.
    if (!_user)
        return;
    // The code is compared trimmed and in upper case, so " device_revoked " counts too. Any other
    // code, or none, is reported as an expired session.
    const bool deviceRevoked =
        e.code().value_or(QString()).trimmed().toUpper() == QLatin1String("DEVICE_REVOKED");
    _logAuth(QStringLiteral("state=session_revoked_by_server status=%1 device_revoked=%2")
                 .arg(e.statusCode())
                 .arg(boolText(deviceRevoked)));
    logout();
    // Set after `logout()`, which has already notified once without a reason. The second
    // notification below publishes the reason together with the new epoch.
    _sessionEndedReason = deviceRevoked ? message_keys::kSessionDeviceRevoked : message_keys::kSessionExpired;
    ++_sessionEpoch;
    _notify();
}

void VpnProvider::_endSessionRejectedAtStartup(const ApiException& e) {
    _logAuth(QStringLiteral("state=saved_session_rejected_at_startup status=%1").arg(e.statusCode()));
    // Without a user on screen there is no session whose end needs explaining, so a plain sign-out
    // is enough. With one, for example after a cached start, the user is told why it ended.
    if (!_user)
        logout();
    else
        _endSessionAfterRevocation(e);
    // Also drops `_configErrorCategory`, which `logout()` leaves as it was.
    _clearRuntimeAfterUnauthenticated();
}

// Much narrower than `logout()`: it does not stop the tunnel, raise the session number, touch the
// stored endpoint or notify.
void VpnProvider::_clearRuntimeAfterUnauthenticated() {
    _user.reset();
    _profile.reset();
    _activeEndpoint.reset();
    _tryingEndpoint.reset();
    _messageKey.reset();
    _profileWarningKey.reset();
    _configErrorCategory.reset();
}

// --- Chat-bot link ---

QCoro::Task<bool> VpnProvider::claimLinkedAccount() {
    const auto life = _life;
    const auto account = _authService;
    const int session = _sessionId;
    const QString prefix = QStringLiteral("provider_claim_linked");
    _setLoading(true);
    bool result = false;
    bool userSet = false;
    try {
        // Calls the backend directly and not through `_loginRequest`, so no reachability check
        // runs beside this request.
        const User user = co_await account->claimLinkedAccount();
        if (!life->alive)
            co_return false;
        if (_adoptSignedInUser(user, session, prefix)) {
            userSet = true;
            co_await _loadUserData();
            if (!life->alive)
                co_return true;
            _messageKey.reset();
            _logAuth(QStringLiteral("state=provider_claim_linked_success"));
            result = true;
        }
    } catch (const ApiException& e) {
        if (!life->alive)
            co_return false;
        // 404: nothing was linked yet, which the sheet's polling expects.
        if (e.statusCode() != 404)
            _messageKey = accountErrors::authErrorKey(e);
        _logAuth(QStringLiteral("state=provider_claim_linked_failed status=%1").arg(e.statusCode()));
    } catch (...) {
        if (!life->alive)
            co_return userSet;
        // As in `_signIn`, an unexpected error after the user was adopted is a profile warning and
        // the claim counts as done. Before that it leaves no message and the result is false.
        if (userSet) {
            const auto error = std::current_exception();
            _profileWarningKey = message_keys::kWarningProfileRefreshFailed;
            _configErrorCategory = configErrorCategoryFor(error);
            _messageKey.reset();
            result = true;
        }
    }
    _setLoading(false);
    co_return result;
}

QCoro::Task<BotLinkTokenResult> VpnProvider::requestBotLinkToken() {
    const auto life = _life;
    const auto account = _authService;
    const QString failed = message_keys::kTelegramLinkTokenFailed;
    try {
        std::function<QCoro::Task<DeviceLinkCode>()> request = [account] {
            return account->requestDeviceLinkCode();
        };
        // Uses the same race as the sign-ins, so a blocked or missing connection is told apart
        // here as well.
        auto requested = _loginRequest<DeviceLinkCode>(QStringLiteral("bot_link"), std::move(request));
        const DeviceLinkCode answer = co_await std::move(requested);
        const QString token = answer.token.trimmed();
        // Each result carries either an error key or a token, not both. A token of nothing but
        // spaces is empty after trimming and counts as a failure. The token is returned even if
        // the provider is gone; only logging depends on it.
        if (!token.isEmpty())
            co_return BotLinkTokenResult{std::nullopt, token};
        if (life->alive) {
            _logAuth(QStringLiteral("state=bot_link_token_empty"));
            _diagEvent(QStringLiteral("auth"), QStringLiteral("bot_link token=empty"));
        }
        co_return BotLinkTokenResult{failed, std::nullopt};
    } catch (const ApiException& e) {
        if (life->alive) {
            _logAuth(QStringLiteral("state=bot_link_token_error status=%1 code=%2")
                         .arg(e.statusCode())
                         .arg(codeOrDash(e)));
            _diagEvent(
                QStringLiteral("auth"),
                QStringLiteral("bot_link failed status=%1 code=%2").arg(e.statusCode()).arg(codeOrDash(e)));
        }
        co_return BotLinkTokenResult{accountErrors::botLinkErrorKey(e), std::nullopt};
    } catch (...) {
        if (life->alive) {
            const QString kind = errorKind(std::current_exception());
            _logAuth(QStringLiteral("state=bot_link_token_unexpected type=%1").arg(kind));
            _diagEvent(QStringLiteral("auth"), QStringLiteral("bot_link failed type=%1").arg(kind));
        }
    }
    co_return BotLinkTokenResult{failed, std::nullopt};
}

// --- Devices ---

QCoro::Task<Json> VpnProvider::_devicePayload() {
    const QString userId = _user ? _user->telegramId() : QString();
    // Without a signed-in user no request is sent. The empty object makes `devicesOf` return an
    // empty list.
    if (userId.isEmpty())
        co_return Json::object();
    const auto account = _authService;
    auto request = account->apiGet(ApiEndpoints::userDevices(userId));
    co_return co_await std::move(request);
}

namespace {

// Tolerates odd answers: a missing or non-array "devices" gives an empty list, and an unreadable
// entry is skipped. Three entries of which one is a plain string give at most two devices. The
// list and the count both come from here, so they follow the same rule.
QList<Device> devicesOf(const Json& payload) {
    QList<Device> out;
    const Json* list = json::find(payload, "devices");
    if (!list || !list->is_array())
        return out;
    for (const Json& item : *list)
        if (item.is_object())
            if (auto device = Device::fromJson(item))
                out << *device;
    return out;
}

} // namespace

QCoro::Task<QList<Device>> VpnProvider::fetchDevices() {
    const auto life = _life;
    const int session = _sessionId;
    const Json payload = co_await _devicePayload();
    QList<Device> devices = devicesOf(payload);
    // A list that arrives after a sign-out is still returned to the caller but not stored. Request
    // errors are not caught here and reach the caller.
    if (life->alive && _sessionId == session) {
        _devices = devices;
        _notify();
    }
    co_return devices;
}

QCoro::Task<void> VpnProvider::refreshDeviceCounts() {
    const auto life = _life;
    const int session = _sessionId;
    try {
        const Json payload = co_await _devicePayload();
        // A count fetched for an account that has since signed out is not shown.
        if (!life->alive || _sessionId != session)
            co_return;
        // Counts the devices that could be read, not the raw entries of the answer.
        _deviceCount = int(devicesOf(payload).size());
        _notify();
    } catch (...) {
        // The count stays as it was; the account screen shows it when a later refresh succeeds.
    }
}

QCoro::Task<bool> VpnProvider::revokeDevice(QString deviceId) {
    const auto life = _life;
    const auto account = _authService;
    bool numeric = false;
    // The id is stored as text but sent as a number. An absent user, an empty id, "123abc" or a
    // value too large for 64 bits leaves `numeric` false, and no request is made.
    const qint64 userId = _user ? _user->telegramId().trimmed().toLongLong(&numeric) : 0;
    if (!numeric)
        co_return false;
    Json body = Json::object();
    body["telegram_id"] = userId;
    body["device_id"] = json::toStd(deviceId);
    auto request = account->apiPost(ApiEndpoints::userDevicesRevoke, std::move(body));
    const Json answer = co_await std::move(request);
    const Json* status = json::find(answer, "status");
    // False means the server answered without exactly "ok"; "OK" does not pass. A failed request
    // throws to the caller instead.
    if (!status || json::textForm(*status) != QLatin1String("ok"))
        co_return false;
    // Awaited so that the count has been refreshed before the caller sees true.
    // `refreshDeviceCounts` swallows its errors, so a failed recount does not turn a successful
    // revocation into a failure.
    if (life->alive)
        co_await refreshDeviceCounts();
    co_return true;
}

// --- Recovery code ---

QCoro::Task<std::optional<QString>> VpnProvider::issueRecoveryCode() {
    const auto life = _life;
    const auto account = _authService;
    try {
        // Any failure ends as an empty result, with the reason left in `_messageKey` for the
        // screen if the provider still exists.
        co_return co_await account->issueRecoveryCode();
    } catch (const ApiException& e) {
        if (life->alive) {
            _messageKey = accountErrors::authErrorKey(e);
            _logAuth(QStringLiteral("state=recovery_issue_error status=%1").arg(e.statusCode()));
            _notify();
        }
    } catch (...) {
        if (life->alive) {
            _messageKey = message_keys::kRecoveryCodeError;
            _notify();
        }
    }
    co_return std::nullopt;
}

QCoro::Task<std::optional<bool>> VpnProvider::hasRecoveryCode() {
    const auto account = _authService;
    // Unlike `issueRecoveryCode`, nothing is caught: the answer, empty or not, and any exception
    // go straight to the caller.
    co_return co_await account->hasRecoveryCode();
}

} // namespace tavrin
