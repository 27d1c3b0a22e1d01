#pragma once

// One engine over fakes, in virtual time: the scriptable runtime backend, a scripted profile source and
// account backend, preferences in a temporary folder, scripted TCP connects and interfaces, and every
// line the engine writes kept by kind. Nothing reaches a real timer, the network or the user's files.

#include "base/clock.h"
#include "engine/engine_collaborators.h"
#include "engine/vpn_provider.h"
#include "services/preference_store.h"
#include "support/fake_runtime_backend.h"
#include "support/virtual_time.h"

#include <QHash>
#include <QStringList>
#include <QTemporaryDir>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tavrin::testing {

// A profile service whose refreshes answer from a script.
class FakeProfileSource final : public EngineProfileSource {
public:
    struct Refresh {
        Millis delay{0};
        std::optional<VpnConfigRefreshResult> result; // absent: throws error
        std::exception_ptr error;
    };
    explicit FakeProfileSource(Scheduler& scheduler) : _scheduler(scheduler) {}

    std::deque<Refresh> refreshes; // one per call; then repeats the last given result
    std::optional<VpnProfile> currentValid;
    std::optional<VpnProfile> previousValid;
    bool promoteThrows = false;

    QList<bool> refreshCalls; // the force flag of each
    QList<VpnProfile> promoted;
    std::optional<QString> telegramId;

    // A fresh profile from the network.
    static VpnConfigRefreshResult fresh(const VpnProfile& profile);
    static VpnConfigRefreshResult cached(const VpnProfile& profile);
    static VpnConfigRefreshResult bootstrap(const VpnProfile& profile);
    // The fresh profile was refused (no enabled endpoints); the current one stays.
    static VpnConfigRefreshResult refused(const VpnProfile& current);

    QCoro::Task<VpnConfigRefreshResult> refreshProfile(bool force) override;
    QCoro::Task<void> promoteProfileAfterHealthCheck(VpnProfile profile) override;
    QCoro::Task<std::optional<VpnProfile>> getCurrentValidProfile() override;
    QCoro::Task<std::optional<VpnProfile>> getPreviousValidProfile() override;
    void setTelegramId(QString id) override { telegramId = std::move(id); }
    void clearTelegramId() override { telegramId.reset(); }

private:
    Scheduler& _scheduler;
    std::optional<Refresh> _last;
};

// Sign-in that holds a user the test sets. Requests answer at once unless requestDelay is set; a
// delayed one fails at once when the abort scope it runs under completes.
class FakeAccountBackend final : public EngineAccountBackend {
public:
    explicit FakeAccountBackend(Scheduler& scheduler) : _scheduler(scheduler) {}

    std::optional<User> signedIn;
    // Thrown by every request when set.
    std::exception_ptr requestError;
    // How long the sign-in and link requests take before they answer or throw requestError.
    Millis requestDelay{0};
    Json getAnswer = Json::object();
    Json postAnswer = Json::object();
    Json lastPostBody;
    DeviceLinkCode linkCode{QStringLiteral("token"), QStringLiteral("123456"),
                            QStringLiteral("https://t.me/x"), 10};
    ApiReachability reachability = ApiReachability::reachable;
    Millis reachabilityDelay{0};
    int reachabilityChecks = 0;
    int logoutCalls = 0;
    QStringList requests;

    std::optional<User> user() const override { return signedIn; }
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

private:
    QCoro::Task<User> signIn(QString request);
    QCoro::Task<void> answerAfterDelay();

    Scheduler& _scheduler;
};

// Engine log sinks that keep every line by kind: console "TAG text", log and event "tag text".
EngineLogSinks linesInto(QStringList& console, QStringList& logLines, QStringList& events);

class EngineHarness {
public:
    EngineHarness();
    ~EngineHarness();

    // Builds the engine; call after scripting what construction reads.
    VpnProvider& engine();
    bool hasEngine() const { return _engine != nullptr; }
    // Destroys the engine now (work may still be in flight).
    void destroyEngine();

    VirtualTime time;
    FakeRuntimeBackend* runtime; // owned by the runtime service, which the engine shares
    std::shared_ptr<VpnRuntimeService> runtimeService;
    std::shared_ptr<FakeProfileSource> profiles;
    std::shared_ptr<FakeAccountBackend> account;
    std::unique_ptr<PreferenceStore> prefs;
    // Node address to the milliseconds a TCP connect takes; absent nodes do not answer.
    QHash<QString, int> tcpAnswers;
    QStringList interfaces = {QStringLiteral("wlan0")};
    std::deque<double> randoms; // jitter draws; 0.5 once used up

    // Lines by kind: console "TAVRIN_STATE text", log and event "tag text".
    QStringList console;
    QStringList logLines;
    QStringList events;
    QStringList coreLines; // the tunnel core's own lines
    QStringList consoleWith(const QString& tag) const;
    QStringList eventsWith(const QString& tag) const;
    // Every console, log and event line, one a line: what a check over all of them reads and a failure
    // message shows.
    QString allLines() const;
    void clearLines();

    // The node of each start so far as its letter: A, B and C for ProfileBuilder::kNodes, ? for another.
    QString startedNodes() const;

    // The values of VpnProvider::status() seen at each change notification.
    QList<VpnStatus> statusHistory;

private:
    QTemporaryDir _dir;
    std::unique_ptr<VpnProvider> _engine;
};

} // namespace tavrin::testing

namespace tavrin {

// The engine's private operations for its tests.
class VpnProviderTestAccess {
public:
    static void setState(VpnProvider& e, VpnState state) { e._setVpnState(state); }
    static void setMessageKey(VpnProvider& e, std::optional<QString> key) { e._messageKey = std::move(key); }
    static void setActive(VpnProvider& e, std::optional<VpnEndpoint> endpoint) {
        e._activeEndpoint = std::move(endpoint);
    }
    static void setTrying(VpnProvider& e, std::optional<VpnEndpoint> endpoint) {
        e._tryingEndpoint = std::move(endpoint);
    }
    static void setUserDisconnectRequested(VpnProvider& e, bool on) { e._userDisconnectRequested = on; }
    static void setSwitch(VpnProvider& e, bool inProgress, bool stopPhase) {
        e._switchInProgress = inProgress;
        e._switchStopPhase = stopPhase;
    }
    static int liveFailureCount(const VpnProvider& e) { return e._liveFailureCount; }
    static QCoro::Task<void> runLiveHealthCheck(VpnProvider& e) { return e._runLiveHealthCheck(); }
    static bool withinSettlingWindow(const VpnProvider& e) { return e._isWithinNetworkSettlingWindow(); }
    static void holdReadinessCheck(VpnProvider& e, bool inFlight) {
        e._healthProbeState->inFlight = inFlight;
    }
    static const TransportHealthDecisionEngine& healthEngine(const VpnProvider& e) {
        return e._healthDecisionEngine;
    }
    static bool healthPolling(const VpnProvider& e) { return e._healthPollTimer.has_value(); }
    static void setLastWorkingNode(VpnProvider& e, std::optional<QString> node) {
        e._lastWorkingNode = std::move(node);
    }
    static void setSelectedEndpointId(VpnProvider& e, std::optional<QString> id) {
        e._selectedEndpointId = std::move(id);
    }
    static void setConfirmedEndpoint(VpnProvider& e, const QString& node, const QString& id) {
        e._confirmedEndpointByNode.insert(node, id);
    }
    static void applyProfile(VpnProvider& e, const VpnProfile& profile, bool fromFallback = false) {
        e._applyVpnProfile(profile, fromFallback);
    }
    static bool switchInProgress(const VpnProvider& e) { return e._switchInProgress; }
    static int errorRetryAttempt(const VpnProvider& e) { return e._errorRetryAttempt; }
    static bool errorRetryPending(const VpnProvider& e) { return e._errorRetryPending; }
    static void startStatsPolling(VpnProvider& e) { e._startStatsPolling(); }
    static void stopStatsPolling(VpnProvider& e, bool clear) { e._stopStatsPolling(clear); }
    static QList<VpnEndpoint> orderedEndpoints(const VpnProvider& e) { return e._enabledEndpoints(); }
    static QStringList nodesByPriority(const VpnProvider& e) { return e._nodesByPriority(); }
    static std::optional<StartNodeChoice> startNodeChoice(VpnProvider& e, bool log) {
        return e._startNodeChoice(log);
    }
    static int initialEndpointIndex(VpnProvider& e) { return e._initialEndpointIndex(); }
    static std::optional<QString> manualStartNode(const VpnProvider& e) { return e._manualStartNode; }
    static QCoro::Task<void> probeBeforeStart(VpnProvider& e) { return e._probeReachabilityBeforeStart(); }
    static QCoro::Task<void> loadSelectedProtocol(VpnProvider& e) { return e._loadSelectedProtocol(); }
    static QCoro::Task<void> ensureSelectedProtocolAvailable(VpnProvider& e, bool refreshed) {
        return e._ensureSelectedProtocolAvailable(refreshed);
    }
    static QCoro::Task<void> promotePending(VpnProvider& e) { return e._promotePendingProfileCandidate(); }
    static QCoro::Task<void> probeWhitelist(VpnProvider& e) { return e._probeWhitelistMode(); }
    static std::optional<QString> heldSelectionId(const VpnProvider& e) { return e._heldSelectionId; }
    static int refreshesInFlight(const VpnProvider& e) { return e._refreshesInFlight; }
    static void refreshNetwork(VpnProvider& e) { e._refreshReachabilityNetwork(); }
    static bool regionIsRussia(const VpnProvider& e) { return e._regionIsRussia; }
    static QString nodeLabel(const VpnProvider& e, const std::optional<QString>& node) {
        return e._nodeLabel(node);
    }
};

} // namespace tavrin
