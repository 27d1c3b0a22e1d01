/*
 * Connects the engine's interfaces to the real services. The two adapter classes each hold a
 * shared API client and pass calls on to the service built over it, adding no state or error
 * handling of their own, so failures reach the engine unchanged.
 * VpnProviderCollaborators::production creates one client, gives it to both adapters and fills in
 * the runtime, clock, timers, randomness, network access and log sinks.
 */
#include "engine/engine_collaborators.h"

#include "engine/engine_console.h"
#include "engine/server_ping_service.h"
#include "engine/working_transport_memory.h"
#include "services/api_client.h"
#include "services/diagnostic_log.h"
#include "services/preference_store.h"

#include <QRandomGenerator>
#include <QUrl>

namespace tavrin {

// The service is built from the member _api, as the parameter api has already been moved from and
// is null by then. This relies on _api being declared before _service in the class, which also
// means the client is released after the service. The pointer must not be null.
ConfigServiceProfileSource::ConfigServiceProfileSource(std::shared_ptr<ApiClient> api, QString manifestUrl,
                                                       VpnConfigService::Dependencies deps)
    : _api(std::move(api)), _service(*_api, std::move(manifestUrl), std::move(deps)) {}

ConfigServiceProfileSource::ConfigServiceProfileSource(std::shared_ptr<ApiClient> api)
    : _api(std::move(api)), _service(*_api) {}

// The service's task is handed back without a coroutine frame of this adapter's own. Nothing in
// the call keeps the adapter alive while the task is suspended, so the caller has to hold its
// shared reference until the task ends. The other forwarding methods that return a task work the
// same way.
QCoro::Task<VpnConfigRefreshResult> ConfigServiceProfileSource::refreshProfile(bool force) {
    return _service.refreshProfile(force);
}

QCoro::Task<void> ConfigServiceProfileSource::promoteProfileAfterHealthCheck(VpnProfile profile) {
    return _service.promoteProfileAfterHealthCheck(std::move(profile));
}

QCoro::Task<std::optional<VpnProfile>> ConfigServiceProfileSource::getCurrentValidProfile() {
    return _service.getCurrentValidProfile();
}

QCoro::Task<std::optional<VpnProfile>> ConfigServiceProfileSource::getPreviousValidProfile() {
    return _service.getPreviousValidProfile();
}

void ConfigServiceProfileSource::setTelegramId(QString telegramId) {
    _service.setTelegramId(std::move(telegramId));
}

void ConfigServiceProfileSource::clearTelegramId() {
    _service.clearTelegramId();
}

// As in the profile source, _api has to be declared first because _auth and _reachability are
// built from it. The probe gets only the host name of the base URL, without scheme, port or path.
AuthServiceAccountBackend::AuthServiceAccountBackend(std::shared_ptr<ApiClient> api, PreferenceStore& store,
                                                     Scheduler& scheduler)
    : _api(std::move(api)), _auth(*_api, store), _reachability(QUrl(_api->baseUrl()).host(), scheduler) {}

// The user is asked of the service on each call; the adapter keeps no copy that could go stale
// after a login or logout.
std::optional<User> AuthServiceAccountBackend::user() const {
    return _auth.user();
}
QCoro::Task<User> AuthServiceAccountBackend::loginAnonymously() {
    return _auth.loginAnonymously();
}
QCoro::Task<User> AuthServiceAccountBackend::loginWithTelegramId(QString code) {
    return _auth.loginWithTelegramId(std::move(code));
}
QCoro::Task<User> AuthServiceAccountBackend::loginWithRecoveryCode(QString phrase) {
    return _auth.loginWithRecoveryCode(std::move(phrase));
}
QCoro::Task<User> AuthServiceAccountBackend::claimLinkedAccount() {
    return _auth.claimLinkedAccount();
}
QCoro::Task<DeviceLinkCode> AuthServiceAccountBackend::requestDeviceLinkCode() {
    return _auth.requestDeviceLinkCode();
}
QCoro::Task<std::optional<User>> AuthServiceAccountBackend::restoreSavedSession() {
    return _auth.restoreSavedSession();
}
QCoro::Task<std::optional<User>> AuthServiceAccountBackend::restoreCachedSession() {
    return _auth.restoreCachedSession();
}
QCoro::Task<void> AuthServiceAccountBackend::clearInvalidSavedSession() {
    return _auth.clearInvalidSavedSession();
}
void AuthServiceAccountBackend::logout() {
    _auth.logout();
}
QCoro::Task<QString> AuthServiceAccountBackend::issueRecoveryCode() {
    return _auth.issueRecoveryCode();
}
QCoro::Task<std::optional<bool>> AuthServiceAccountBackend::hasRecoveryCode() {
    return _auth.hasRecoveryCode();
}
// This goes directly to the client that _auth was built over, not through the sign-in service.
QCoro::Task<Json> AuthServiceAccountBackend::apiGet(QString path) {
    return _api->get(std::move(path));
}
QCoro::Task<Json> AuthServiceAccountBackend::apiPost(QString path, Json body) {
    return _api->post(std::move(path), std::move(body));
}
QCoro::Task<ApiReachability> AuthServiceAccountBackend::checkReachability() {
    return _reachability.check();
}

EngineLogSinks EngineLogSinks::production() {
    // The lambdas are matched to the struct's fields by position: console, log, event, core. log
    // and event have the same signature, so swapping them would still compile and send lines to
    // the wrong ring.
    return {
        [](const char* tag, const QString& text) { engineConsole::write(tag, text); },
        [](const QString& tag, const QString& text) { DiagnosticLog::log(tag, text); },
        [](const QString& tag, const QString& text) { DiagnosticLog::event(tag, text); },
        [](const QString& line) { DiagnosticLog::logCore(line); },
    };
}

VpnProviderCollaborators VpnProviderCollaborators::production() {
    // Both adapters get this same client, and each holds its own share of it, so it lives as long
    // as either of them does.
    auto api = std::make_shared<ApiClient>();
    PreferenceStore& store = PreferenceStore::instance();
    VpnProviderCollaborators c;
    c.runtime = std::make_shared<VpnRuntimeService>();
    // Clock, scheduler and preferences are stored as plain pointers without ownership; the bundle
    // does not keep them alive.
    c.clock = &systemClock();
    c.scheduler = &systemScheduler();
    c.random = [] { return QRandomGenerator::global()->generateDouble(); };
    c.preferences = &store;
    c.profiles = std::make_shared<ConfigServiceProfileSource>(api);
    c.account = std::make_shared<AuthServiceAccountBackend>(api, store);
    // The connector takes its clock and scheduler directly from the system, so replacing c.clock
    // or c.scheduler later does not affect it; a test that needs fake time must replace tcpConnect
    // as well.
    c.tcpConnect = [](QString host, int port, Millis limit) {
        return ServerPingService::connectOnce(std::move(host), port, limit, systemClock(), systemScheduler());
    };
    c.interfaces = WorkingTransportMemory::systemInterfaces;
    c.logs = EngineLogSinks::production();
    return c;
}

} // namespace tavrin
