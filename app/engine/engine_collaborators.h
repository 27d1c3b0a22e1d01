#pragma once

// What the connection engine is built from: the narrow interfaces through which it reaches the profile
// service and sign-in (whose real forms wrap the landed services), its log sinks, and the one bundle
// of collaborators that a test fills with fakes so nothing falls back to a real timer, the user's
// preference file or the real runtime.
//
// Collaborators that suspended engine work calls into are shared: a frame keeps its own reference,
// so an engine destroyed while a refresh or a start is in flight leaves them alive until it ends.
// The clock, scheduler and preference store are plain references and must outlive the engine.

#include "base/clock.h"
#include "base/json.h"
#include "engine/working_transport_memory.h"
#include "models/user.h"
#include "models/vpn_profile.h"
#include "runtime/vpn_runtime_service.h"
#include "services/api_reachability.h"
#include "services/auth_service.h"
#include "services/vpn_config_service.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace tavrin {

class ApiClient;
class PreferenceStore;

// What the engine asks of the profile service. Failures are the service's own (ApiException and the
// like) and reach the engine unchanged.
class EngineProfileSource {
public:
    virtual ~EngineProfileSource() = default;

    virtual QCoro::Task<VpnConfigRefreshResult> refreshProfile(bool force) = 0;
    virtual QCoro::Task<void> promoteProfileAfterHealthCheck(VpnProfile profile) = 0;
    virtual QCoro::Task<std::optional<VpnProfile>> getCurrentValidProfile() = 0;
    virtual QCoro::Task<std::optional<VpnProfile>> getPreviousValidProfile() = 0;
    // The user whose profile is fetched; forgetting it keeps the user's cached profiles.
    virtual void setTelegramId(QString telegramId) = 0;
    virtual void clearTelegramId() = 0;
};

// The landed VpnConfigService over a shared API client.
class ConfigServiceProfileSource final : public EngineProfileSource {
public:
    ConfigServiceProfileSource(std::shared_ptr<ApiClient> api, QString manifestUrl,
                               VpnConfigService::Dependencies deps);
    // The build's manifest URL and the production defaults.
    explicit ConfigServiceProfileSource(std::shared_ptr<ApiClient> api);

    QCoro::Task<VpnConfigRefreshResult> refreshProfile(bool force) override;
    QCoro::Task<void> promoteProfileAfterHealthCheck(VpnProfile profile) override;
    QCoro::Task<std::optional<VpnProfile>> getCurrentValidProfile() override;
    QCoro::Task<std::optional<VpnProfile>> getPreviousValidProfile() override;
    void setTelegramId(QString telegramId) override;
    void clearTelegramId() override;

    VpnConfigService& service() { return _service; }

private:
    std::shared_ptr<ApiClient> _api;
    VpnConfigService _service;
};

// What the engine asks of sign-in and the account's API paths. Request failures are ApiException.
class EngineAccountBackend {
public:
    virtual ~EngineAccountBackend() = default;

    // The signed-in user; absent while signed out.
    virtual std::optional<User> user() const = 0;

    virtual QCoro::Task<User> loginAnonymously() = 0;
    virtual QCoro::Task<User> loginWithTelegramId(QString code) = 0;
    virtual QCoro::Task<User> loginWithRecoveryCode(QString phrase) = 0;
    virtual QCoro::Task<User> claimLinkedAccount() = 0;
    virtual QCoro::Task<DeviceLinkCode> requestDeviceLinkCode() = 0;

    virtual QCoro::Task<std::optional<User>> restoreSavedSession() = 0;
    virtual QCoro::Task<std::optional<User>> restoreCachedSession() = 0;
    virtual QCoro::Task<void> clearInvalidSavedSession() = 0;
    virtual void logout() = 0;

    virtual QCoro::Task<QString> issueRecoveryCode() = 0;
    virtual QCoro::Task<std::optional<bool>> hasRecoveryCode() = 0;

    // Plain API requests of the signed-in session (the account's devices).
    virtual QCoro::Task<Json> apiGet(QString path) = 0;
    virtual QCoro::Task<Json> apiPost(QString path, Json body) = 0;

    // Why the API cannot be reached; never fails.
    virtual QCoro::Task<ApiReachability> checkReachability() = 0;
};

// The landed AuthService and reachability probe over a shared API client.
class AuthServiceAccountBackend final : public EngineAccountBackend {
public:
    AuthServiceAccountBackend(std::shared_ptr<ApiClient> api, PreferenceStore& store,
                              Scheduler& scheduler = systemScheduler());

    std::optional<User> user() const override;
    QCoro::Task<User> loginAnonymously() override;
    QCoro::Task<User> loginWithTelegramId(QString code) override;
    QCoro::Task<User> loginWithRecoveryCode(QString phrase) override;
    QCoro::Task<User> claimLinkedAccount() override;
    QCoro::Task<DeviceLinkCode> requestDeviceLinkCode() override;
    QCoro::Task<std::optional<User>> restoreSavedSession() override;
    QCoro::Task<std::optional<User>> restoreCachedSession() override;
    QCoro::Task<void> clearInvalidSavedSession() override;
    void logout() override;
    QCoro::Task<QString> issueRecoveryCode() override;
    QCoro::Task<std::optional<bool>> hasRecoveryCode() override;
    QCoro::Task<Json> apiGet(QString path) override;
    QCoro::Task<Json> apiPost(QString path, Json body) override;
    QCoro::Task<ApiReachability> checkReachability() override;

    AuthService& auth() { return _auth; }

private:
    std::shared_ptr<ApiClient> _api;
    AuthService _auth;
    ApiReachabilityProbe _reachability;
};

// Where the engine's lines go. Console lines (tag, text) are the debug console's only; log and event
// lines (tag, text) go to the diagnostic log's two rings; core lines are the tunnel core's own output.
struct EngineLogSinks {
    std::function<void(const char* tag, const QString& text)> console;
    std::function<void(const QString& tag, const QString& text)> log;
    std::function<void(const QString& tag, const QString& text)> event;
    std::function<void(const QString& line)> core;

    // The debug console and the diagnostic log.
    static EngineLogSinks production();
};

// Everything the engine is built from. The production bundle builds the real ones.
struct VpnProviderCollaborators {
    // One timed TCP connect: whole milliseconds to the accepted connection, absent on any failure.
    using TcpConnector = std::function<QCoro::Task<std::optional<int>>(QString host, int port, Millis limit)>;

    std::shared_ptr<VpnRuntimeService> runtime;
    const Clock* clock = nullptr;
    Scheduler* scheduler = nullptr;
    // Uniform over [0, 1); the error retry's jitter.
    std::function<double()> random;
    PreferenceStore* preferences = nullptr;
    std::shared_ptr<EngineProfileSource> profiles;
    std::shared_ptr<EngineAccountBackend> account;
    TcpConnector tcpConnect;
    // The machine's network interfaces with their kind and state; may throw.
    WorkingTransportMemory::InterfaceListing interfaces;
    EngineLogSinks logs;

    // The real runtime, the system clock and timers, the user's preferences, the profile service and
    // sign-in over one API client at the build's origin, real TCP connects and interfaces.
    static VpnProviderCollaborators production();
};

} // namespace tavrin
