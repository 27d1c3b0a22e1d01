#pragma once

// The connection engine: the one object whose state the engine's areas share. The screens see and
// drive it only through the shell's engine face, which forwards to it. Its code is split by area:
//   vpn_provider.cpp           construction, published state and what the screens read, disposal
//   vpn_provider_status.cpp    the state setter, the runtime's status words, the screen-on check,
//                              statistics poll, error auto-retry, summary, log lines
//   vpn_provider_connect.cpp   connect, disconnect, the settings re-apply, the exit preparation,
//                              the overall connect limit and the timing lines
//   vpn_provider_attempt.cpp   one attempt on one endpoint, its watchdog and confirmation, the stop
//   vpn_provider_failover.cpp  after a failed attempt: breakers, the next path, the refresh, the error
//   vpn_provider_live.cpp      live health checks of a confirmed tunnel and the live failover
//   vpn_provider_profiles.cpp  refresh and adoption of profiles, the stored selection, error classes
//   vpn_provider_nodes.cpp     endpoint order, start node and the pre-start probe, node operations
//   vpn_provider_manual.cpp    the user's pick of a server or an endpoint and the live switch to it
//   vpn_provider_account.cpp   sign-in, the session's end, devices and the recovery code
//
// Everything runs on the event loop. Work that waits holds the liveness token (`_life`) and checks it
// after every await before it touches the engine; what it awaits (runtime, profile source, account,
// node book, readiness state) is shared, so destroying the engine mid-flight is safe.
//
// What it publishes, each read through its getter below and announced by `changed`: the status, the
// message key, the account (user, devices, session epoch), the profile's endpoints and catalogue, the
// active, trying, selected and displayed endpoints, the manual pick, the protocol choice, the unreachable
// nodes and the profile warning.

#include "base/clock.h"
#include "base/one_shot_event.h"
#include "engine/account_errors.h"
#include "engine/engine_collaborators.h"
#include "engine/health_probe.h"
#include "engine/node_reachability_book.h"
#include "engine/node_selection.h"
#include "engine/transport_health.h"
#include "engine/whitelist_mode_detector.h"
#include "engine/working_transport_memory.h"
#include "models/device.h"
#include "models/server_catalog.h"
#include "models/user.h"
#include "models/vpn_endpoint.h"
#include "models/vpn_profile.h"
#include "models/vpn_status.h"
#include "services/api_client.h"
#include "services/settings_service.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>

#include <exception>
#include <memory>
#include <optional>

namespace tavrin {

class VpnProvider : public QObject {
    Q_OBJECT

public:
    static constexpr auto kSelectedEndpointIdKey = "vpn_selected_endpoint_id";
    static constexpr auto kLastWorkingServerKey = "vpn_last_working_server_ip";
    // What a confirmed connect stores, for the restore at the next start and the clear at sign-out.
    static constexpr auto kLastConfirmedIdKey = "vpn_last_confirmed_endpoint_id";
    static constexpr auto kLastConfirmedServerKey = "vpn_last_confirmed_server_ip";
    static constexpr auto kLastConfirmedExitKey = "vpn_last_confirmed_expected_exit_ip";
    static constexpr auto kLastConfirmedProtocolKey = "vpn_last_confirmed_protocol";
    static constexpr auto kLastConfirmedLocationKey = "vpn_last_confirmed_location";
    // A profile younger than this is not refreshed at connect.
    static constexpr Millis kFreshProfileAge = std::chrono::hours(6);
    static constexpr Millis kStatsInterval{1000};
    static constexpr Millis kLatencyInterval = std::chrono::seconds(180);

    // The real collaborators (VpnProviderCollaborators::production).
    VpnProvider();
    // Every collaborator from the bundle; a missing clock, scheduler or store is a programming error.
    explicit VpnProvider(VpnProviderCollaborators collaborators, QObject* parent = nullptr);
    ~VpnProvider() override;
    VpnProvider(const VpnProvider&) = delete;
    VpnProvider& operator=(const VpnProvider&) = delete;

    // --- Published state ---
    const VpnStatus& status() const { return _status; }
    const std::optional<QString>& messageKey() const { return _messageKey; }
    bool isLoading() const { return _isLoading; }
    const std::optional<User>& user() const { return _user; }
    int sessionEpoch() const { return _sessionEpoch; }
    const std::optional<int>& deviceCount() const { return _deviceCount; }
    const QList<Device>& devices() const { return _devices; }
    const std::optional<VpnEndpoint>& activeEndpoint() const { return _activeEndpoint; }
    const std::optional<VpnEndpoint>& tryingEndpoint() const { return _tryingEndpoint; }
    // Every endpoint of the profile; empty without one.
    QList<VpnEndpoint> endpoints() const;
    // The catalogue of the profile's enabled endpoints.
    QList<ServerCatalogEntry> serverCatalog() const;
    bool canConnect() const { return _profile.has_value(); }
    bool isAuthenticated() const;
    bool isTunnelActiveForQuit() const;
    const QString& selectedProtocol() const { return _selectedProtocol; }
    const std::optional<VpnProfile>& profile() const { return _profile; }
    const std::optional<VpnProfile>& pendingProfile() const { return _pendingProfile; }
    const std::optional<QDateTime>& profileRefreshedAt() const { return _profileRefreshedAt; }
    const std::optional<QString>& selectedEndpointId() const { return _selectedEndpointId; }
    const std::optional<QString>& profileWarningKey() const { return _profileWarningKey; }
    const std::optional<QString>& configErrorCategory() const { return _configErrorCategory; }
    const std::optional<QString>& lastWorkingNode() const { return _lastWorkingNode; }
    NodeReachabilityBook& nodeBook() { return *_nodeBook; }

    // The pending connect notice key, cleared; no notification.
    QString consumeConnectNotice();
    // Why the server ended the session, cleared; no notification.
    QString consumeSessionEndedReason();
    void clearError();
    QString diagnosticStateSummary() const;

    // --- Selection the screens read ---
    std::optional<VpnEndpoint> selectedEndpoint();
    std::optional<VpnEndpoint> displayEndpointForUi();
    std::optional<QString> manualServerIp() const;
    bool isNodeUnreachable(const QString& node);
    QStringList unreachableNodes();
    // "auto" or a transport key; anything else is "auto". Notifies when it changes.
    void setSelectedProtocol(const QString& protocol);

    // --- Manual selection (vpn_provider_manual.cpp) ---
    // A node tap: its preferred endpoint becomes the manual pick (one forced profile refresh when the
    // node has none); false when the tap could not take effect.
    QCoro::Task<bool> selectServer(QString node);
    // The manual pick of one enabled endpoint; switches a live tunnel to it at once.
    void selectEndpoint(const QString& id);

    // --- Connect ---
    static constexpr Millis kOverallConnectLimit = std::chrono::seconds(30);
    static constexpr Millis kProfileRefreshLimit{2000};
    static constexpr Millis kProfileWaitLimit = std::chrono::seconds(10);
    static constexpr Millis kWatchdogInterval{2000};
    static constexpr Millis kStopWaitLimit = std::chrono::seconds(15);
    static constexpr Millis kReapplyDebounce{800};

    // One press of the power button: a connect episode up to the runtime's start. Never throws for an
    // ordinary failure: it ends as a state and a message key.
    QCoro::Task<void> connect();
    // The automatic connect at start. The sign-in that loads the profile may still wait for its own
    // request, so without a profile and with no load running this starts the load (the stored copy
    // when there is one, else a download) and the connect waits for it, rather than giving a download
    // on a busy machine only the connect's short refresh limit and failing once for good.
    QCoro::Task<void> connectAtStart();
    QCoro::Task<void> disconnect();
    // The settings screen, after a change a live tunnel must pick up: a debounced disconnect and connect.
    void reapplyIfConnected();
    // Stops everything for the exit hook; no connect starts afterwards. The state is left as it is.
    QCoro::Task<ExitPreparation> prepareForExit();

    // --- Profiles ---
    // Errors of the profile service reach the caller after the bookkeeping is done.
    QCoro::Task<VpnConfigRefreshResult> refreshVpnConfig(bool force, bool notify = true);

    // --- Nodes ---
    // A servers-screen ping result; absent changes nothing.
    QCoro::Task<void> recordNodePing(QString node, std::optional<bool> reachable);
    QCoro::Task<std::optional<NodeHandshakeResult>> measureNodeHandshake(QString node);

    // --- Account (vpn_provider_account.cpp) ---
    // Each sign-in loads the user's profile and answers whether a user is signed in; failures become
    // messageKey. A code that looks like a recovery phrase signs in with it.
    QCoro::Task<bool> login(QString code);
    QCoro::Task<bool> loginAnonymously();
    QCoro::Task<bool> loginWithRecoveryCode(QString phrase);
    // The saved session without network, for an offline start.
    QCoro::Task<bool> tryCachedAutoLogin();
    // The saved session checked with the provider; one the server ended signs out with a reason.
    QCoro::Task<bool> tryAutoLogin();
    // Signs out at once; the tunnel stop and the session removal finish in the background.
    void logout();
    QCoro::Task<bool> claimLinkedAccount();
    QCoro::Task<BotLinkTokenResult> requestBotLinkToken();
    // Request errors reach the caller.
    QCoro::Task<QList<Device>> fetchDevices();
    QCoro::Task<bool> revokeDevice(QString deviceId);
    QCoro::Task<void> refreshDeviceCounts();
    // The new phrase; absent on failure, with messageKey set.
    QCoro::Task<std::optional<QString>> issueRecoveryCode();
    // Absent when that could not be learnt.
    QCoro::Task<std::optional<bool>> hasRecoveryCode();
    // --- end of Account ---

    // Cancels what the engine owns; afterwards nothing changes state and no listener is called.
    void dispose();

    // --- Pure pieces ---
    // The error auto-retry's delay for attempt (0 for the first) and a jitter draw r in [0, 1).
    static Millis errorRetryDelayFor(int attempt, double r);
    // A short class of a profile or sign-in failure for the log lines.
    static QString configErrorCategoryFor(std::exception_ptr error);
    // 401 and 403; 404 with a code saying the user or session is gone.
    static bool isConfirmedSessionInvalid(const ApiException& error);

signals:
    // Any published value changed.
    void changed();

private:
    // Engine tests reach the private operations through it (tests/support/engine_harness.h).
    friend class VpnProviderTestAccess;

    struct Liveness {
        bool alive = true;
    };

    // Builds from a bundle that checked() has completed.
    VpnProvider(VpnProviderCollaborators collaborators, QObject* parent, int);

    void _notify();
    // "true" or "false", as log lines write a flag.
    static QString boolText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }

    // --- Status (vpn_provider_status.cpp) ---
    void _setVpnState(VpnState state);
    // The runtime's status stream: a handler failure is reported as a detached failure, never thrown.
    void _onNativeStatus(const QString& word);
    QCoro::Task<void> _handleNativeStatus(QString word);
    // Only "nudge_net" opens the window; a confirmed connection closes it.
    static constexpr Millis kNetworkSettlingWindow = std::chrono::seconds(25);
    void _armNetworkSettlingWindow();
    bool _isWithinNetworkSettlingWindow() const;
    bool _screenOnOperationInProgress() const;
    QCoro::Task<void> _smartReconnectAfterSleep();
    QCoro::Task<void> _forceReconnectAfterSleep();
    void _startStatsPolling();
    void _stopStatsPolling(bool clearStatusSpeed = true);
    QCoro::Task<void> _statsTick();
    QCoro::Task<std::optional<int>> _measureLatencyMs();
    void _scheduleErrorRetry();
    void _cancelErrorRetryTimer();
    void _cancelErrorRetry();
    QCoro::Task<void> _fireErrorRetry();
    void _setLoading(bool loading);
    void _cancelTimer(std::optional<Scheduler::TimerId>& timer);

    // Console writers: one line of tag and text on the debug console.
    void _logAndroidVisible(const char* tag, const QString& text) const;
    void _logState(const QString& text) const;
    void _logHealth(const QString& text) const;
    void _logEndpoint(const QString& text) const;
    void _logConfig(const QString& text) const;
    void _logIpify(const QString& text) const;
    void _logTelemetry(const QString& text) const;
    void _logFailover(const QString& text) const;
    void _logAuth(const QString& text) const;
    // A "node" event and the same text as a console line.
    void _logNode(const QString& text) const;
    void _diagLog(const QString& tag, const QString& text) const;
    void _diagEvent(const QString& tag, const QString& text) const;

    // --- Profiles (vpn_provider_profiles.cpp) ---
    void _applyVpnProfile(const VpnProfile& profile, bool fromFallback);
    QCoro::Task<void> _promotePendingProfileCandidate();
    // A refresh started without waiting; its failure is swallowed (a connect refreshes again).
    void _scheduleBackgroundConfigRefresh(bool force);
    QCoro::Task<void> _restoreSelectedEndpointIdIfNeeded();
    void _saveSelectedEndpointId(const QString& id);
    void _forgetSelectedEndpointId();
    void _invalidateConnectConfigCache() { _profileRefreshedAt.reset(); }
    bool _hasFreshConnectProfile() const;

    // --- Connect (vpn_provider_connect.cpp) ---
    struct ConnectEpisode {
        int session = 0;
        int serial = 0;
        QString toString() const;
    };
    QCoro::Task<void> _connectOnce();
    ConnectEpisode _beginConnectEpisode();
    ConnectEpisode _currentEpisode() const { return {_episodeSession, _episodeSerial}; }
    void _invalidateConnectEpisode(const QString& reason);
    bool _signedOutSince(const ConnectEpisode& episode, const QString& stage);
    QCoro::Task<bool> _abandonIfSessionChanged(ConnectEpisode episode, QString stage, int startSerial);
    void _clearEpisodeFailures();
    void _beginConnectTiming(const QString& reason);
    void _markConnectTiming(const QString& stage, const QString& detail = QString());
    void _endConnectTiming(const QString& stage, const QString& detail);
    QCoro::Task<bool> _waitForProfileLoad();
    void _armOverallConnectTimer(ConnectEpisode episode);
    QCoro::Task<void> _onOverallConnectTimeout(ConnectEpisode episode);
    QCoro::Task<void> _runReapply();

    // --- Live health (vpn_provider_live.cpp) ---
    static constexpr Millis kHealthPollInterval{5000};
    void _startHealthCheckPolling();
    // Stops the poll; a readiness check still running turns stale.
    void _stopLiveHealth();
    // Everything that watches a tunnel: the watchdog, the live checks with their session of decisions,
    // the statistics poll (rates cleared).
    void _stopTunnelWatch();
    QCoro::Task<void> _runLiveHealthCheck();
    // An empty reason takes the last health-probe failure.
    QCoro::Task<void> _liveFailoverFromActive(std::optional<QString> failureReason = std::nullopt);
    // The readiness check for the endpoint in progress, else the active one.
    QCoro::Task<bool> _confirmConnectionReady(bool connectPhase = false);
    void _recordHealthTelemetry(TransportHealthEvent event, TransportHealthDecision decision) const;

    // --- Attempt (vpn_provider_attempt.cpp) ---
    QCoro::Task<void> _connectEndpointAt(int index, ConnectEpisode episode,
                                         std::optional<QString> statusMessageKey = std::nullopt);
    QCoro::Task<void> _pollConnectingEndpointOnce();
    QCoro::Task<void> _confirmConnectedEndpoint();
    QCoro::Task<bool> _stopVpnAndWait(QString reason, std::optional<int> generation = std::nullopt);
    QCoro::Task<bool> _safeIsRunning();
    VpnStartBudget _startBudgetFor(const VpnEndpoint& endpoint) const;
    bool _isFirstAttemptOnNode(const std::optional<VpnEndpoint>& endpoint) const;
    bool _isFirstPathInEpisode() const;
    void _publishExitPolicyFor(const VpnEndpoint& endpoint);
    void _logConfigLink(const VpnEndpoint& endpoint, const QString& link) const;
    QString _nativeStartFailureReason() const;
    bool _shouldFailConnectingEndpointImmediately() const;
    QString _healthTimeoutReason() const;
    int _maxWatchdogTicksFor(const std::optional<VpnEndpoint>& endpoint) const;
    void _saveLastConfirmedEndpoint(const VpnEndpoint& endpoint);
    void _rememberLastWorkingNode(const VpnEndpoint& endpoint);
    void _clearManualSelectionAfterFailover(const QString& confirmedNode, const QString& manualNode);
    // A started tunnel's watchdog: every 2 s plus one tick now.
    void _armConnectWatchdog();

    // --- Manual switch (vpn_provider_manual.cpp) ---
    std::optional<QString> _tunnelServerIp() const;
    QCoro::Task<void> _switchToSelectedEndpoint(QString id);
    QCoro::Task<void> _startManualSwitchFailoverEndpoint(int index, QString reason);
    // A failed switch step: the next path from the target's node, else the error, never the old tunnel.
    QCoro::Task<void> _failManualSwitchWithoutRestore(QString errorKey, QString reason,
                                                      bool allowSameServerFailover = true);
    // The switch's runtime start after its stop, up to the watchdog; stage names the session check.
    QCoro::Task<void> _startManualSwitchTunnel(VpnEndpoint target, ConnectEpisode episode, QString stage,
                                               bool firstStart);

    // --- Failover (vpn_provider_failover.cpp) ---
    struct FailoverOptions {
        bool allowProfileRefresh = true;
        std::optional<ConnectEpisode> episode; // the current one when absent
        std::optional<QString> statusMessageKey;
        static FailoverOptions in(ConnectEpisode episode) {
            FailoverOptions options;
            options.episode = episode;
            return options;
        }
    };
    // After a failed attempt: the next path, else a stored profile, else one forced refresh, else the
    // episode ends in error with errorKey. An empty reason takes the last health-probe failure.
    QCoro::Task<void> _tryNextEndpoint(QString errorKey, QString reason, FailoverOptions options);
    QCoro::Task<void> _tryNextEndpoint(QString errorKey, QString reason = QString());
    QCoro::Task<std::optional<VpnEndpoint>> _nextEndpointAfterFailure(std::optional<VpnEndpoint> failed,
                                                                      bool reprobe);
    std::optional<VpnEndpoint> _planNextEndpoint();
    void _recordEpisodeFailure(const VpnEndpoint& endpoint, const QString& reason);
    bool _nodeExhausted(const QString& node) const;
    QString _pathKey(const VpnEndpoint& endpoint) const;
    VpnEndpoint _breakerProbeIfDue(const VpnEndpoint& endpoint);
    QList<VpnEndpoint> _breakerProbeCandidates(const QString& node) const;
    std::optional<VpnEndpoint> _breakerProbeEndpoint(const QString& node) const;
    int _initialEndpointIndexWithProbe();
    QCoro::Task<bool> _tryProfileFallbackAfterFailure(ConnectEpisode episode,
                                                      std::optional<QString> statusMessageKey);
    QCoro::Task<bool> _retriedWhileNetworkSettles(ConnectEpisode episode,
                                                  std::optional<QString> statusMessageKey);

    // --- Nodes (vpn_provider_nodes.cpp) ---
    QList<VpnEndpoint> _rawEnabledEndpoints() const;
    // The enabled endpoints ordered for the selected protocol.
    QList<VpnEndpoint> _enabledEndpoints() const;
    bool _hasEndpointForTransport(const QString& key) const;
    QCoro::Task<void> _loadSelectedProtocol();
    void _loadLastWorkingServer();
    QCoro::Task<void> _ensureSelectedProtocolAvailable(bool refreshed);
    QStringList _nodesByPriority() const;
    NodeSelection::NodePredicate _breakerBlocks(const QStringList& nodes, bool log = false);
    NodeSelection::NodePredicate _automationAvoids(const QStringList& nodes, bool log = false);
    std::optional<StartNodeChoice> _startNodeChoice(bool log = false);
    int _initialEndpointIndex();
    std::optional<VpnEndpoint> _preferredEndpointForServer(const QString& node) const;
    QCoro::Task<void> _probeReachabilityBeforeStart();
    QCoro::Task<void> _probeWhitelistMode();
    void _refreshReachabilityNetwork();
    void _refreshWorkingTransportMemory();
    void _refreshRegionFlag();
    QString _nodeLabel(const std::optional<QString>& node) const;

    // --- Account (vpn_provider_account.cpp) ---
    struct SignInKind;
    template <typename T>
    QCoro::Task<T> _loginRequest(QString label, std::function<QCoro::Task<T>()> request);
    QCoro::Task<bool> _signIn(SignInKind kind, std::function<QCoro::Task<User>()> request);
    // Adopts a user the account backend just signed in; false when a sign-out came meanwhile.
    bool _adoptSignedInUser(const User& user, int session, const QString& prefix);
    QCoro::Task<void> _loadUserData();
    // A profile refresh whose result is dropped when the session ended while it ran.
    QCoro::Task<VpnConfigRefreshResult> _refreshProfileForSession(bool force, bool notify);
    QCoro::Task<Json> _devicePayload();
    void _restoreLastConfirmedEndpointFromPrefs();
    QCoro::Task<void> _stopVpnOnLogout();
    void _clearLastConfirmedEndpointPrefs();
    void _endSessionAfterRevocation(const ApiException& e);
    void _endSessionRejectedAtStartup(const ApiException& e);
    void _clearRuntimeAfterUnauthenticated();
    // Drops what a profile refresh of a session that has since ended left behind.
    void _dropProfileOfEndedSession(int session);
    // --- end of Account ---

    const std::shared_ptr<Liveness> _life = std::make_shared<Liveness>();

    // --- Collaborators, built once ---
    const std::shared_ptr<VpnRuntimeService> _nativeVpn;
    const Clock& _clock;
    Scheduler& _scheduler;
    const std::function<double()> _random;
    PreferenceStore& _prefs;
    const std::shared_ptr<EngineProfileSource> _vpnConfigService;
    const std::shared_ptr<EngineAccountBackend> _authService;
    const VpnProviderCollaborators::TcpConnector _tcpConnect;
    const WorkingTransportMemory::InterfaceListing _interfaces;
    const EngineLogSinks _logs;
    SettingsService _settingsService;
    TransportHealthDecisionEngine _healthDecisionEngine;
    const HealthProbePolicy _healthProbePolicy;
    const std::shared_ptr<HealthProbeState> _healthProbeState;
    const std::shared_ptr<ReadinessCheck> _readinessCheck;
    const WhitelistModeDetector _whitelistDetector;
    const std::shared_ptr<NodeReachabilityBook> _nodeBook;
    ManualNodeAttemptGate _manualAttemptGate;
    RememberedTransports _rememberedTransports;
    QMetaObject::Connection _statusSubscription;

    // --- Published ---
    VpnStatus _status;
    std::optional<QString> _messageKey;
    std::optional<VpnEndpoint> _activeEndpoint;
    std::optional<VpnEndpoint> _tryingEndpoint;

    // --- Status ---
    bool _disposed = false;
    bool _notifierDisposed = false;
    std::optional<Scheduler::TimerId> _statsTimer;
    std::optional<qint64> _lastRxBytes;
    std::optional<qint64> _lastTxBytes;
    std::optional<Millis> _lastStatsAt;
    std::optional<Millis> _lastLatencyAt;
    std::optional<Scheduler::TimerId> _errorRetryTimer;
    bool _errorRetryPending = false;
    int _errorRetryAttempt = 0;
    std::optional<QString> _connectNotice;

    // --- Connect episodes ---
    int _sessionId = 0;
    int _episodeSession = 0;
    int _episodeSerial = 0;
    std::optional<Millis> _connectTiming; // when the running timing began
    qint64 _connectTimingLastMs = 0;
    int _connectRequestCounter = 0;
    std::optional<int> _connectRequestId;
    int _connectRequestSession = 0;
    bool _connectWaitingProfile = false;
    std::optional<Scheduler::TimerId> _reapplyTimer;
    bool _reapplyInFlight = false;
    bool _reapplyPending = false;
    bool _userDisconnectRequested = false;
    bool _appExiting = false;
    bool _connectFromErrorRetry = false;
    bool _regionIsRussia = false;
    std::optional<Scheduler::TimerId> _overallConnectTimer;
    std::optional<Scheduler::TimerId> _watchdogTimer;
    std::optional<Scheduler::TimerId> _healthPollTimer;

    // --- Live health ---
    int _liveFailureCount = 0;
    std::optional<int> _liveCheckBusy; // the probe generation of the running live check
    bool _liveFailoverInFlight = false;

    // --- Endpoint order and start node ---
    QString _selectedProtocol = QStringLiteral("auto");
    std::optional<QString> _manualStartNode;
    // Node to the id of the endpoint last confirmed on it.
    QHash<QString, QString> _confirmedEndpointByNode;

    // --- Attempt ---
    int _currentEndpointIndex = 0;
    int _startSerial = 0;
    // Raised by every attempt: a tick, a busy flag or a failover of an older attempt is stale.
    int _attemptSerial = 0;
    int _watchdogTicks = 0;
    std::optional<int> _watchdogTickBusy; // the attempt whose tick runs
    bool _watchdogDeferred = false;
    int _failedOverAttempt = -1;

    // --- Failover ---
    QStringList _triedPaths;
    QStringList _probeSkippedPaths;
    QHash<QString, QStringList> _failureCauses; // node to one cause word per failed attempt
    bool _manualStartNodeTouched = false;
    std::optional<VpnEndpoint> _anchorEndpoint;
    bool _switchStopPhase = false;
    std::optional<Millis> _settlingSince;
    int _settlingRetriesUsed = 0;
    bool _forcedRefreshUsed = false;
    bool _currentFallbackUsed = false;
    bool _previousFallbackUsed = false;
    // The engine itself stops the tunnel to retry: the runtime's "disconnected" is not the user's.
    bool _stoppingForRetry = false;

    // --- Profiles ---
    std::optional<VpnProfile> _profile;
    std::optional<VpnProfile> _pendingProfile;
    std::optional<QDateTime> _profileRefreshedAt;
    int _refreshesInFlight = 0;
    std::optional<OneShotEvent> _profileLoadWaiter;
    std::optional<QString> _selectedEndpointId;
    std::optional<QString> _heldSelectionId;
    std::optional<QString> _profileWarningKey;
    std::optional<QString> _configErrorCategory;

    // --- Manual selection ---
    bool _switchInProgress = false;
    std::optional<VpnEndpoint> _switchOrigin;
    int _switchGeneration = 0;
    bool _failoverInProgress = false;
    std::optional<QString> _lastWorkingNode;
    int _nodeTapGeneration = 0;

    // --- Account ---
    std::optional<User> _user;
    bool _isLoading = false;
    int _sessionEpoch = 0;
    std::optional<QString> _sessionEndedReason;
    std::optional<int> _deviceCount;
    QList<Device> _devices;
};

} // namespace tavrin
