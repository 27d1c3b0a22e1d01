#pragma once

// The tunnel runtime's backend: runs the tunnel core under the core service with a TUN adapter, as the
// application's own elevated child with a TUN adapter, or as its own child behind the system proxy,
// tries them in that order, checks the exit address seen through the core, watches the tunnel and
// undoes every change it made on stop, failure and exit. Everything runs on the event loop, except the
// blocking calls (the service's pipe, the core's digest and copy), which run on workers that the loop
// awaits; starts, stops and resets run one after another on a serial chain.

#include "base/blocking_worker.h"
#include "base/clock.h"
#include "platform/process_job.h"
#include "runtime/connection_watchdog.h"
#include "runtime/core_asset.h"
#include "runtime/exit_address_check.h"
#include "runtime/exit_policy.h"
#include "runtime/runtime_folder.h"
#include "runtime/runtime_sequencer.h"
#include "runtime/runtime_session_log.h"
#include "runtime/vpn_runtime_backend.h"
#include "runtime/windows_proxy_guard.h"
#include "runtime/windows_sing_box_config_builder.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace tavrin {

class CommandRunner;
class CoreProcess;
class PreferenceStore;
class WindowsServiceClient;

class WindowsVpnService final : public VpnRuntimeBackend {
public:
    // Removes everything in folder but the entries named in keep, and the folder itself when keep is
    // empty; true when all of it went. On Windows a file still open stays behind.
    using FolderRemoval = std::function<bool(const QString& folder, const QStringList& keep)>;
    static bool removeRuntimeFolder(const QString& folder, const QStringList& keep);

    struct Options {
        Clock* clock = nullptr;                              // the system's when absent
        Scheduler* scheduler = nullptr;                      // the system's when absent
        CommandRunner* runner = nullptr;                     // the process-wide runner when absent
        PreferenceStore* store = nullptr;                    // the user's preferences when absent
        std::shared_ptr<WindowsServiceClient> serviceClient; // the service's pipe when absent
        // The user's runtime folder ("vpn" under the application-data folder when empty); an elevated
        // process uses the administrators' instead (runtime/runtime_folder.h).
        QString runtimeDir;
        QString bundledCoreProgram; // the core beside the executable
        QString coreDigest;         // the build's digest of the core when empty
        TraceEndpoint trace = TraceEndpoint::fromBuild();
        FolderRemoval removeFolder; // removeRuntimeFolder when absent
    };

    // Starts the start-up proxy recovery and the stale-adapter removal without waiting for them.
    WindowsVpnService();
    explicit WindowsVpnService(Options options);
    ~WindowsVpnService() override;
    WindowsVpnService(const WindowsVpnService&) = delete;
    WindowsVpnService& operator=(const WindowsVpnService&) = delete;

    QCoro::Task<bool> startVpn(QString link, std::optional<VpnStartBudget> budget) override;
    QCoro::Task<bool> stopVpn() override;
    QCoro::Task<bool> reset() override;
    QCoro::Task<bool> isRunning() override;
    QCoro::Task<std::optional<int>> measureDelay(Millis limit) override;
    QCoro::Task<QMap<QString, qint64>> getStats() override;
    QCoro::Task<PublicIpCheckResult> checkPublicIp() override;
    void updateProfileAvailability(bool hasHysteria2, bool hasVless) override;
    VpnRuntimeSnapshot snapshot() const override;
    void updateExitPolicy(const QStringList& healthExitIps, const QStringList& nodeAddresses) override;
    QCoro::Task<std::optional<bool>> probeNodeTcp(QString nodeAddress, Millis limit) override;
    QCoro::Task<std::optional<NodeHandshakeResult>> measureNodeHandshake(QString nodeAddress) override;
    QCoro::Task<ExitPreparation> prepareForExit() override;
    RuntimeStatusStream& statusStream() override { return _status; }

    // Completes once the work started by the construction has ended (tests wait for it before they
    // let the backend go).
    QCoro::Task<void> settled();

    const RuntimeSessionLog& sessionLog() const { return _log; }
    // Empty until the start-up has found whether the process is elevated.
    const QString& runtimeDir() const { return _folder.path(); }
    const RuntimeFolder& runtimeFolder() const { return _folder; }
    std::optional<QString> mode() const { return _mode; }
    std::optional<int> probePort() const { return _probePort; }
    std::optional<QString> probePassword() const { return _probePassword; }
    // The own core's process id, 0 without one.
    qint64 coreProcessId() const;
    bool coreViaService() const { return _coreViaService; }

    // Exit limits.
    static constexpr Millis kExitProxyLimit{4000};
    static constexpr Millis kExitCoreLimit{2000};
    static constexpr Millis kExitTerminateLimit{1500};

private:
    QCoro::Task<bool> _startVpnCascade(QString link, OneShotEvent cancel);
    QCoro::Task<bool> _startViaService(QString link);
    QCoro::Task<bool> _startAttempt(QString link, QString coreProgram, QString mode);
    QCoro::Task<std::optional<QString>> _prepareCore();
    QCoro::Task<bool> _startCore(QString coreProgram);
    QCoro::Task<std::optional<QString>> _waitForExit(bool useProxy);
    QCoro::Task<void> _accept(QString mode, bool useProxy);
    void _connected(bool useProxy);
    void _watchCoreExit(const CoreProcess* process, int exitCode);
    QCoro::Task<void> _stopCore();
    QCoro::Task<void> _stopServiceCore();
    QCoro::Task<bool> _stopCoreForExit();
    QCoro::Task<bool> _cleanup();
    QCoro::Task<bool> _stopLocked();
    QCoro::Task<bool> _resetLocked();
    QCoro::Task<void> _removeStaleTunAdapters();
    QCoro::Task<void> _initialStaleRemoval();
    // Decides the runtime folder (once) and hands it to everything that writes there.
    QCoro::Task<void> _resolveFolder();
    QCoro::Task<void> _openRuntime();
    QString _configPath() const;
    Json _buildConfig(const QString& link, const QString& mode) const;
    void _assignProbe();
    void _removeConfigFile();
    bool _ownCoreHeld() const;
    void log(const QString& text) { _log.log(text); }

    Options _options;
    Clock& _clock;
    Scheduler& _scheduler;
    CommandRunner& _runner;
    PreferenceStore& _store;
    RuntimeFolder _folder;
    bool _folderApplied = false;
    RuntimeSessionLog _log;
    RuntimeStatusStream _status;
    RuntimeSequencer _sequencer;
    WindowsProxyGuard _proxy;
    ExitPolicy _policy;
    ExitAddressCheck _exitCheck;
    ConnectionWatchdog _watchdog;
    ProcessJob _job;
    CoreAsset _asset;
    // Hashing and copying the core, off the event loop.
    BlockingWorker _fileWorker;
    const WindowsSingBoxConfigBuilder _configBuilder{};
    std::shared_ptr<WindowsServiceClient> _serviceClient;

    // The core copy as this start checked it, held until the start ends: every attempt of the start
    // launches it without reading its digest again.
    std::optional<CoreAsset::Prepared> _preparedCore;
    std::shared_ptr<CoreProcess> _process;
    // From the moment a START goes to the pipe worker until its answer: the service may be starting a
    // core that the exit must stop.
    bool _serviceStartInFlight = false;
    // Set by the exit preparation, read by the pipe worker: a START opens no new connection after it.
    std::shared_ptr<std::atomic<bool>> _exitBegun = std::make_shared<std::atomic<bool>>(false);
    QString _configFile;
    // Held from the document's write until the core's start is confirmed or it stops, so no other
    // program of the user rewrites what an elevated core reads.
    std::shared_ptr<LockedFile> _configHold;
    std::optional<QString> _mode;
    bool _coreViaService = false;
    bool _lastServiceStopClean = false;
    std::optional<int> _probePort;
    std::optional<QString> _probePassword;
    bool _cleaning = false;
    bool _exitUnreachable = false;
    bool _lastProbeEmpty = false;
    std::optional<VpnStartBudget> _budget;

    // Read at the start of each cascade for the configuration document.
    std::optional<RoutingMode> _routingMode;
    bool _adBlock = false;
    QStringList _blockedExtraDomains;
    QStringList _ruDirectDomains;

    bool _staleTunRemovedThisEpisode = false;
    bool _staleTunCleanupSkipped = false;
    bool _serviceAcceptedStart = false;
    bool _serviceRetryUsed = false;

    OneShotEvent _constructionStaleRemoval;
    // Lets work that outlives a turn of the loop see that the backend has gone.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tavrin
