/*
 * Runs the tunnel core on Windows, either through a helper service or as a process of its own, and
 * puts back what a connection changed. A start goes through the sequencer into a cascade that
 * fixes the settings, then tries the service path or an own-core attempt. Either way a document is
 * built, a core is started and the outcome hangs on an allowed exit address being seen.
 * _coreViaService and _process record who holds the core, and the stop, clean-up and exit code act
 * on them. Work that suspends may outlast the object, so callbacks check the shared _alive flag
 * before they use members. prepareForExit comes last: it bars new documents and limits each wait.
 */
#include "runtime/windows_vpn_service.h"

#include "base/async.h"
#include "base/completion.h"
#include "base/scope_exit.h"
#include "platform/command_runner.h"
#include "platform/file_links.h"
#include "platform/locked_file.h"
#include "runtime/core_attempt.h"
#include "runtime/core_launch.h"
#include "runtime/core_probes.h"
#include "runtime/core_process.h"
#include "runtime/exit_address_wait.h"
#include "runtime/mode_cascade.h"
#include "runtime/route_lists.h"
#include "runtime/runtime_commands.h"
#include "runtime/windows_service_client.h"
#include "services/preference_store.h"
#include "services/settings_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <thread>

namespace tavrin {

namespace {

QString boolWord(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// An unset mode is logged as "default", so the log tells it apart from a mode that was chosen.
QString routingModeWord(const std::optional<RoutingMode>& mode) {
    return mode ? routingModeName(*mode) : QStringLiteral("default");
}

} // namespace

WindowsVpnService::WindowsVpnService() : WindowsVpnService(Options{}) {}

// A dependency left null in the options falls back to the process-wide one. The watchdog hooks
// read _cleaning and the held core at call time, so they see the state of that moment and not that
// of construction.
WindowsVpnService::WindowsVpnService(Options options)
    : _options(std::move(options)), _clock(_options.clock ? *_options.clock : systemClock()),
      _scheduler(_options.scheduler ? *_options.scheduler : systemScheduler()),
      _runner(_options.runner ? *_options.runner : commandRunner()),
      _store(_options.store ? *_options.store : PreferenceStore::instance()),
      _folder(_options.runtimeDir, [this] { return isAdministrator(_runner); }), _log(QString(), _clock),
      _proxy(
          _scheduler, [this](const QString& text) { log(text); }, WindowsProxyGuard::Options{&_runner}),
      _policy([this](const QString& text) { log(text); }),
      _exitCheck(
          _scheduler, [this](const QString& text) { log(text); }, _options.trace),
      _watchdog(_scheduler,
                ConnectionWatchdog::Hooks{
                    [this](bool useProxy) { return _exitCheck.checkExternalIp(useProxy); },
                    [this] { return _ownCoreHeld(); },
                    [this] { return _cleaning; },
                    [this] { return _stopCore(); },
                    [this] { return _proxy.restoreSystemProxy(); },
                    [this] { _status.send(QStringLiteral("error")); },
                },
                [this](const QString& text) { log(text); }),
      _asset([this](const QString& text) { log(text); },
             CoreAsset::Options{QString(), _options.bundledCoreProgram, _options.coreDigest}),
      _serviceClient(_options.serviceClient ? _options.serviceClient
                                            : std::make_shared<WindowsServiceClient>(
                                                  makeServicePipeTransport(), &_runner, _scheduler)) {
    // The client is shared and can outlive this object, for instance in the detached thread of
    // _stopCoreForExit. Its log callback therefore holds only a weak reference to the flag and
    // drops the line once the object is gone.
    _serviceClient->setLog([this, alive = std::weak_ptr<bool>(_alive)](const QString& text) {
        if (const auto a = alive.lock(); a && *a)
            log(text);
    });
    // Two jobs start here and go on after the constructor returns: the proxy recovery and the
    // removal of stale adapters. settled() waits for both, while startVpn and stopVpn wait for the
    // recovery themselves.
    _proxy.startStartupRecovery([this] { return _openRuntime(); });
    startDetached(_initialStaleRemoval(), QStringLiteral("stale adapter removal"));
}

QCoro::Task<void> WindowsVpnService::_initialStaleRemoval() {
    const OneShotEvent done = _constructionStaleRemoval;
    // An elevated PowerShell compiles in its TEMP folder, which is the administrators' once known.
    co_await _resolveFolder();
    co_await _removeStaleTunAdapters(); // never throws
    done.set();
}

// The recovery, the first adapter removal and each start all come through here, in no fixed order.
// The folder is applied by whichever resumes first; the others find _folderApplied set and leave.
QCoro::Task<void> WindowsVpnService::_resolveFolder() {
    const std::weak_ptr<bool> alive = _alive;
    co_await _folder.resolve();
    if (const auto a = alive.lock(); !a || !*a || _folderApplied)
        co_return;
    // Set in the same step as the check above, with no suspension between, so two callers cannot
    // both apply the folder. A second pass would also delete the document of a core that is just
    // starting.
    _folderApplied = true;
    _log.setFolder(_folder.path());
    _proxy.setRuntimeFolders(_folder.path(), _folder.otherPath(), _folder.elevated());
    _asset.setRuntimeDir(_folder.path());
    // A crash of the application leaves the last document (node credentials, probe password) behind;
    // no core of this run has read it.
    removeCoreConfig(_configPath());
}

// The order matters: the log learns its folder in _resolveFolder, and the diagnostic file is
// created there.
QCoro::Task<void> WindowsVpnService::_openRuntime() {
    co_await _resolveFolder();
    co_await _log.ensureDiagFile();
}

// Empty until the folder is resolved, so a caller cannot end up with a path relative to the
// working directory.
QString WindowsVpnService::_configPath() const {
    return _folder.path().isEmpty() ? QString()
                                    : QDir(_folder.path()).filePath(QLatin1String(kCoreConfigFileName));
}

WindowsVpnService::~WindowsVpnService() {
    *_alive = false;
    // The flag is already false here, so a line or exit signal raised while the watchdog and the
    // process are torn down does not reach the members.
    _watchdog.cancel();
    _process.reset();
}

QCoro::Task<void> WindowsVpnService::settled() {
    co_await _proxy.awaitStartupRecovery(QStringLiteral("settle"));
    co_await _constructionStaleRemoval.wait();
}

// Zero also while the service runs the core, since only an own process is held here.
qint64 WindowsVpnService::coreProcessId() const {
    return _process ? _process->processId() : 0;
}

// True from the moment _startCore stores the process, even before it runs, until _stopCore takes
// it out or its exit is seen. isRunning() asks the process itself as well.
bool WindowsVpnService::_ownCoreHeld() const {
    return _process != nullptr;
}

// ---------------------------------------------------------------------------------------------------
// Start, stop, reset

QCoro::Task<bool> WindowsVpnService::startVpn(QString link, std::optional<VpnStartBudget> budget) {
    RuntimeSequencer::StartSteps steps;
    // Stored by the sequencer's begin step and not at the call, so a request that still has to
    // wait does not change the budget or the episode flags of the run before it.
    steps.begin = [this, budget] {
        _budget = budget;
        if (budget && budget->firstPathInEpisode)
            _staleTunRemovedThisEpisode = false;
        // A clean stop left over from an earlier start must not let _stopLocked skip the adapter
        // removal after this one.
        _lastServiceStopClean = false;
    };
    steps.awaitStartupRecovery = [this](QString phase) { return _proxy.awaitStartupRecovery(phase); };
    steps.cascade = [this, link](OneShotEvent cancel) { return _startVpnCascade(link, cancel); };
    steps.exitUnreachable = [this] { return _exitUnreachable; };
    steps.log = [this](const QString& text) { log(text); };
    return _sequencer.start(std::move(steps));
}

QCoro::Task<bool> WindowsVpnService::stopVpn() {
    return _sequencer.stop([this] { return _stopLocked(); });
}

QCoro::Task<bool> WindowsVpnService::reset() {
    return _sequencer.stop([this] { return _resetLocked(); });
}

// Begins with a full clean-up, so a core, proxy setting or probe port of the previous connection
// is gone before new ones are made.
QCoro::Task<bool> WindowsVpnService::_startVpnCascade(QString link, OneShotEvent cancel) {
    _exitUnreachable = false;
    co_await _cleanup();

    co_await _openRuntime();
    const std::optional<QString> protocol = RuntimeSessionLog::protocolFromLink(link);
    log(QStringLiteral("platform=windows"));
    log(QStringLiteral("protocol_selected=") + protocol.value_or(QStringLiteral("unknown")));
    log(QStringLiteral("start_budget exit_readiness_ms=%1 first_path_in_episode=%2")
            .arg(_budget ? _budget->exitReadiness.count() : kDefaultExitReadiness.count())
            .arg(_budget ? boolWord(_budget->firstPathInEpisode) : QStringLiteral("none")));

    // Settings are read once per start and kept in members. Every attempt of the cascade then
    // builds its document from the same values, even if the user changes a setting meanwhile.
    _routingMode = SettingsService(_store).getRoutingMode();
    _adBlock = AdBlockService::isEnabled(_store);
    // Each list is loaded only for the modes that use it. With russianAppsDirect the blocked list
    // stays empty and the direct list is filled; with blockedThroughVpn both are filled; with no
    // mode set both are empty.
    _blockedExtraDomains = _routingMode == RoutingMode::blockedThroughVpn
                               ? BlockedExtraService::cachedDomains(_store)
                               : QStringList{};
    _ruDirectDomains =
        _routingMode == RoutingMode::blockedThroughVpn || _routingMode == RoutingMode::russianAppsDirect
            ? RuDirectService::cachedDomains(_store)
            : QStringList{};
    log(QStringLiteral("routing_mode=%1 ad_block=%2 blocked_extra=%3 ru_direct=%4")
            .arg(routingModeWord(_routingMode), boolWord(_adBlock))
            .arg(_blockedExtraDomains.size())
            .arg(_ruDirectDomains.size()));

    // A stop may have arrived during the waits above. Leaving here avoids preparing a core that
    // nobody wants any more.
    if (_sequencer.cancelled()) {
        log(QStringLiteral("start_cancelled stage=prepare"));
        co_await _cleanup();
        co_return false;
    }

    // The cascade decides the order and the fallbacks; these steps give it access to this object's
    // state. The link is copied into the steps that need it, because they run after suspensions.
    ModeCascadeSteps steps;
    steps.cancelled = [this] { return _sequencer.cancelled(); };
    steps.cleanup = [this]() -> QCoro::Task<void> { co_await _cleanup(); };
    steps.ensureServiceInstalled = [client = _serviceClient] { return client->ensureInstalled(); };
    steps.isAdministrator = [this] { return isAdministrator(_runner); };
    steps.exitUnreachable = [this] { return _exitUnreachable; };
    steps.log = [this](const QString& text) { log(text); };
    steps.markServiceRetryUsed = [this] { _serviceRetryUsed = true; };
    steps.prepareCore = [this] { return _prepareCore(); };
    steps.removeStaleTunAdapters = [this] { return _removeStaleTunAdapters(); };
    // Allows a retry only when the last stop left out the adapter removal and the service did
    // accept the START. The accepted core then failed for another reason, and a leftover adapter
    // is a possible one.
    steps.serviceRetryAllowed = [this] { return _staleTunCleanupSkipped && _serviceAcceptedStart; };
    steps.startAttempt = [this, link](QString mode, QString core) {
        return _startAttempt(link, std::move(core), std::move(mode));
    };
    steps.startViaService = [this, link] { return _startViaService(link); };
    // The checked copy is held open only while this start runs, also when a step throws: Windows
    // deletes no open file, so a held copy would keep a later reset from removing the folder.
    const ScopeExit release([this, alive = std::weak_ptr<bool>(_alive)] {
        if (const auto a = alive.lock(); a && *a)
            _preparedCore.reset();
    });
    co_return co_await runModeCascade(cancel, std::move(steps));
}

// Yields the path of the checked program, or nothing when no copy could be prepared. The file work
// runs on the worker; the open handle stays in _preparedCore, where _startCore finds it and need
// not check again.
QCoro::Task<std::optional<QString>> WindowsVpnService::_prepareCore() {
    // An earlier hold would keep the copy from being replaced.
    _preparedCore.reset();
    // Named: GCC 12 may destroy a temporary of a co_await's full expression twice.
    QCoro::Task<std::optional<CoreAsset::Prepared>> preparing = _asset.prepareOn(_fileWorker);
    std::optional<CoreAsset::Prepared> prepared = co_await std::move(preparing);
    if (!prepared)
        co_return std::nullopt;
    // A copy: the task's result may be moved from.
    QString program = prepared->program;
    _preparedCore = std::move(prepared);
    co_return program;
}

// Runs inside the sequencer. The start-up recovery must end first, or it and the clean-up could
// both be writing the proxy settings.
QCoro::Task<bool> WindowsVpnService::_stopLocked() {
    co_await _proxy.awaitStartupRecovery(QStringLiteral("stop"));
    log(QStringLiteral("stop_vpn_requested=true"));
    const bool result = co_await _cleanup();
    // Read after _cleanup, which may have just stopped a core and changed _lastServiceStopClean.
    // Removal is left out only if it already ran in this episode, the service stopped cleanly and
    // the last start failed. If one of these is false, for example after an own core was stopped,
    // the adapters are removed again.
    if (_staleTunRemovedThisEpisode && _lastServiceStopClean && _sequencer.lastStartFailure()) {
        // The skip is remembered so that the next start may use its service retry. Once that retry
        // has been spent, the removal is done after all.
        if (!_serviceRetryUsed) {
            _staleTunCleanupSkipped = true;
            log(QStringLiteral("stale_tun_cleanup skipped=episode_done"));
        } else {
            co_await _removeStaleTunAdapters();
        }
    } else {
        co_await _removeStaleTunAdapters();
    }
    // Sent even when the proxy restore failed, because the core is stopped either way; the
    // returned value carries the failure.
    _status.send(QStringLiteral("disconnected"));
    co_return result;
}

QCoro::Task<bool> WindowsVpnService::_resetLocked() {
    // The stop comes first because a running core keeps files in the folder open, and because its
    // result decides whether the proxy backup must survive.
    const bool result = co_await _stopLocked();
    // diag.log is in the folder, and Windows deletes no file that is open.
    _log.reset();
    // A stop whose proxy restore failed leaves the user's own settings only in the backup: the next
    // start-up recovery gives them back from it.
    const QStringList keepBackup =
        result ? QStringList{} : QStringList{QFileInfo(_proxy.proxyBackupFile()).fileName()};
    // A removal function from the options takes the place of the built-in one for both folders.
    const FolderRemoval& remove = _options.removeFolder ? _options.removeFolder : removeRuntimeFolder;
    bool removed = true;
    if (const QString own = _folder.path(); !own.isEmpty() && QDir(own).exists()) {
        QStringList keep = keepBackup;
        // The system programs are told to use it for the rest of the run.
        if (_folder.elevated())
            keep << QLatin1String(RuntimeFolder::kTempFolderName);
        removed = remove(own, keep);
    }
    // An elevated run clears the user's folder too. An unelevated one may delete only the backup in the
    // administrators' folder, which the stop's successful restore has deleted with its own.
    if (const QString other = _folder.otherPath(); _folder.elevated() && QDir(other).exists())
        removed = remove(other, keepBackup) && removed;
    // Success needs both parts: with the folders removed but the proxy not restored, the result is
    // still false.
    if (!removed)
        co_return false;
    co_return result;
}

bool WindowsVpnService::removeRuntimeFolder(const QString& folder, const QStringList& keep) {
    // A link inside (a junction on Windows) is removed, never entered: what it leads to is not ours.
    return removeTreeWithoutLinks(folder, keep);
}

// Common to starts, stops and failed attempts, and harmless when nothing runs. Returns whether the
// user's proxy settings were restored.
QCoro::Task<bool> WindowsVpnService::_cleanup() {
    // While raised, _watchCoreExit takes the end of the core for our own doing and reports no
    // error.
    _cleaning = true;
    bool restored = false;
    try {
        // Cancelled before the core goes down, or a check running meanwhile would find the exit
        // gone and act on it.
        _watchdog.cancel();
        co_await _stopCore();
        // A restore that failed is the clean-up's failure: the user's proxy may still point at us.
        restored = co_await _proxy.restoreSystemProxy();
        // With the mode and probe data cleared, measureDelay and measureNodeHandshake return
        // nothing and probeNodeTcp may connect directly again.
        _mode.reset();
        _probePort.reset();
        _probePassword.reset();
    } catch (...) {
        // Lowered on a throw too; left raised, it would silence the unexpected exit of a later
        // core.
        _cleaning = false;
        throw;
    }
    _cleaning = false;
    co_return restored;
}

QCoro::Task<void> WindowsVpnService::_removeStaleTunAdapters() {
    // Both flags change before the wait, so a removal counts as done for the episode from its
    // start, whatever it finds.
    _staleTunRemovedThisEpisode = true;
    _staleTunCleanupSkipped = false;
    std::weak_ptr<bool> alive = _alive;
    // Named: GCC 12 destroys a temporary of a co_await's full expression twice.
    RuntimeLogLine line = [this, alive](const QString& text) {
        if (const auto a = alive.lock(); a && *a)
            log(text);
    };
    co_await removeStaleTunAdapters(_runner, line);
}

// ---------------------------------------------------------------------------------------------------
// The service path

void WindowsVpnService::_assignProbe() {
    // Each attempt gets a fresh port and password. They must be set before _buildConfig, which
    // writes them into the document; the probes later use the same pair to reach the core.
    _probePort = allocateLoopbackPort([this](const QString& text) { log(text); });
    _probePassword = newProbePassword();
}

// Reads only members and parameters, so _assignProbe has to run first. Throws for a link the
// builder refuses, and both callers turn that into a failed attempt.
Json WindowsVpnService::_buildConfig(const QString& link, const QString& mode) const {
    SingBoxConfigInputs inputs;
    inputs.adBlock = _adBlock;
    inputs.extraBlockedDomains = _blockedExtraDomains;
    inputs.mainInboundKind = mode;
    inputs.nodeAddresses = _policy.nodeIps();
    inputs.probePassword = _probePassword;
    inputs.probePort = _probePort.value_or(kFallbackProbePort);
    inputs.routingMode = _routingMode;
    inputs.domesticDirectDomains = _ruDirectDomains;
    return _configBuilder.build(link, inputs);
}

// Returns true only once an allowed exit address was seen. On this path the document goes to the
// service as text and no configuration file is written.
QCoro::Task<bool> WindowsVpnService::_startViaService(QString link) {
    _exitUnreachable = false;
    _serviceAcceptedStart = false;
    _mode = kModeTun;
    _assignProbe();
    Json document;
    // Built before the proxy is touched, so a refused link fails without changing the user's
    // settings.
    try {
        document = _buildConfig(link, kModeTun);
    } catch (const std::exception& error) {
        log(QStringLiteral("config_build_failed=") + RuntimeSessionLog::safeError(error));
        co_return false;
    }
    co_await _proxy.trackProxyWrite(_proxy.disableForeignProxy());
    if (_sequencer.cancelled())
        co_return false;

    // Named: GCC 12 may destroy a temporary of a co_await's full expression twice.
    std::weak_ptr<bool> alive = _alive;
    std::optional<QString> reply;
    {
        // In flight from the hand-over to its answer, also when the exchange throws.
        _serviceStartInFlight = true;
        // _stopCoreForExit reads this flag: between the hand-over and the answer _coreViaService
        // is still false, yet the service may already be starting a core that needs a STOP.
        const ScopeExit landed([this, alive] {
            if (const auto a = alive.lock(); a && *a)
                _serviceStartInFlight = false;
        });
        QCoro::Task<std::optional<QString>> starting =
            _serviceClient->startCore(QString::fromStdString(document.dump()), _exitBegun);
        reply = co_await std::move(starting);
    }
    if (const auto a = alive.lock(); !a || !*a)
        co_return false;
    // Another user's tunnel holds the service: it cannot be used now, as when its pipe stays busy.
    if (WindowsServiceClient::otherUsersCore(reply)) {
        log(QStringLiteral("service_unavailable reason=other_user_core"));
        co_return false;
    }
    if (!WindowsServiceClient::accepted(reply)) {
        log(QStringLiteral("service_core_start_failed=true"));
        co_return false;
    }
    // From here on _stopCore sends a STOP to the service, so each later way out of this method
    // leaves a core that can be found and stopped.
    _coreViaService = true;
    log(QStringLiteral("core_via_service=true"));
    _serviceAcceptedStart = true;

    const std::optional<QString> address = co_await _waitForExit(false);
    if (!_policy.isAllowedExitIp(address)) {
        // Asked before the STOP below, after which the answer would say nothing. An empty last
        // probe with a live core means the exit is unreachable. If the probe saw a foreign
        // address, the service is not asked and _exitUnreachable stays false.
        bool stillRunning = false;
        if (_lastProbeEmpty)
            stillRunning = co_await _serviceClient->isCoreRunning();
        _exitUnreachable = _lastProbeEmpty && stillRunning;
        log(QStringLiteral("external_ip_check=false"));
        co_await _stopServiceCore();
        co_return false;
    }
    if (_sequencer.cancelled())
        co_return false; // the cascade's cancel step stops the core
    log(QStringLiteral("external_ip_check=true"));
    log(QStringLiteral("core_mode=service_tun"));
    _connected(false);
    co_return true;
}

// Used by both start paths. Returns the address the wait ended with and leaves in _lastProbeEmpty
// whether the last probe got no answer, which the callers need to name the failure.
QCoro::Task<std::optional<QString>> WindowsVpnService::_waitForExit(bool useProxy) {
    ExitWaitSteps steps;
    // Ends the wait early on a cancel, or when neither the service nor this object holds a core
    // any more, for instance after a crash.
    steps.stillWanted = [this] { return !_sequencer.cancelled() && (_coreViaService || _ownCoreHeld()); };
    steps.probe = [this](bool proxy) { return _exitCheck.checkExternalIp(proxy); };
    steps.isAllowed = [this](const std::optional<QString>& address) {
        return _policy.isAllowedExitIp(address);
    };
    steps.log = [this](const QString& text) { log(text); };
    const std::optional<Millis> budget =
        _budget ? std::optional<Millis>(_budget->exitReadiness) : std::nullopt;
    const ExitWaitResult result = co_await waitForExpectedIp(_clock, _scheduler, budget, useProxy, steps);
    _lastProbeEmpty = result.lastProbeEmpty;
    co_return result.address;
}

void WindowsVpnService::_connected(bool useProxy) {
    _watchdog.start(_policy.allowedExitIps(), useProxy);
    // A connection ends the episode: the next stop removes stale adapters again instead of relying
    // on an earlier removal.
    _staleTunRemovedThisEpisode = false;
    _status.send(QStringLiteral("connected"));
}

// ---------------------------------------------------------------------------------------------------
// The own core

QCoro::Task<bool> WindowsVpnService::_startAttempt(QString link, QString coreProgram, QString mode) {
    // Cleared per attempt, so the cascade reads the verdict of the attempt that just ended.
    _exitUnreachable = false;
    CoreAttemptSteps steps;
    steps.cancelled = [this] { return _sequencer.cancelled(); };
    steps.stopCore = [this] { return _stopCore(); };
    steps.restoreProxy = [this] { return _proxy.restoreSystemProxy(); };
    steps.disableForeignProxy = [this] { return _proxy.trackProxyWrite(_proxy.disableForeignProxy()); };
    steps.enableSystemProxy = [this] { return _proxy.trackProxyWrite(_proxy.enableSystemProxy()); };
    steps.prepareConfig = [this, link](QString attemptMode) -> QCoro::Task<bool> {
        // The document holds the node's credentials; once the exit has begun nothing would delete it.
        if (_sequencer.exiting())
            co_return false;
        // The mode comes from the attempt's own argument, and it is set with the probe data before
        // the document is built from them.
        _mode = attemptMode;
        _assignProbe();
        try {
            CoreConfigFile written = writeCoreConfig(_folder.path(), _buildConfig(link, attemptMode));
            // Path and hold are kept apart: _accept lets go of the hold once the tunnel answers,
            // while the path stays until _removeConfigFile deletes the document.
            _configFile = written.path;
            _configHold = std::move(written.hold);
        } catch (const std::exception& error) {
            log(QStringLiteral("config_build_failed=") + RuntimeSessionLog::safeError(error));
            co_return false;
        }
        co_return true;
    };
    steps.startCore = [this, coreProgram] { return _startCore(coreProgram); };
    steps.waitForExit = [this](bool useProxy) { return _waitForExit(useProxy); };
    steps.isAllowed = [this](const std::optional<QString>& address) {
        return _policy.isAllowedExitIp(address);
    };
    steps.accept = [this, mode](bool useProxy) { return _accept(mode, useProxy); };
    steps.reject = [this] {
        // Judged while the core is still held. A core that died by itself has already cleared
        // _process, so its failure does not count as an unreachable exit.
        _exitUnreachable = _ownCoreHeld() && _lastProbeEmpty;
        log(QStringLiteral("external_ip_check=false"));
    };
    co_return co_await runCoreAttempt(mode, std::move(steps));
}

QCoro::Task<void> WindowsVpnService::_accept(QString mode, bool useProxy) {
    // The core answers through the tunnel: it has read its document long since.
    _configHold.reset();
    log(QStringLiteral("external_ip_check=true"));
    log(QStringLiteral("core_mode=") + mode);
    // Only this mode routes programs through the system proxy; in tun mode there is no such
    // setting to support.
    if (mode == kModeSystemProxy)
        _proxy.installApiOverrides();
    _connected(useProxy);
    co_return;
}

QCoro::Task<bool> WindowsVpnService::_startCore(QString coreProgram) {
    try {
        // The copy is user-writable: it is held with writes denied from its check until the process
        // exists, so what runs is what was checked. The start's own check holds it already.
        std::shared_ptr<LockedFile> checked;
        // The hold is reused only for the very path it was made for; another program is checked
        // afresh on the worker.
        if (_preparedCore && _preparedCore->program == coreProgram)
            checked = _preparedCore->held;
        if (!checked) {
            // The asset is copied into the function because it runs on another thread and must not
            // reach back into this object.
            std::function<std::shared_ptr<LockedFile>()> check = [asset = _asset, coreProgram] {
                return asset.holdVerified(coreProgram);
            };
            QCoro::Task<std::shared_ptr<LockedFile>> checking = _fileWorker.run(std::move(check));
            checked = co_await std::move(checking);
        }
        if (!checked)
            throw std::runtime_error("core copy changed since it was checked");
        std::weak_ptr<bool> alive = _alive;
        // The exit handler needs the process it belongs to, which exists only after construction.
        auto identity = std::make_shared<const CoreProcess*>(nullptr);
        auto process = std::make_shared<CoreProcess>(
            _scheduler,
            [this, alive](const QString& line) {
                if (const auto a = alive.lock(); a && *a)
                    _log.logCoreLine(line);
            },
            [this, alive, identity](int exitCode) {
                if (const auto a = alive.lock(); a && *a)
                    _watchCoreExit(*identity, exitCode);
            });
        *identity = process.get();
        // Stored before the wait on start, so that a stop arriving meanwhile finds the process to
        // end, and an early exit is recognised as that of the current core.
        _process = process;
        const QStringList arguments{QStringLiteral("run"), QStringLiteral("-c"),
                                    QDir::toNativeSeparators(_configFile)};
        co_await process->start(coreProgram, arguments, _folder.path(), _job);
        checked.reset();
        log(QStringLiteral("core_process_started=true"));
        co_return true;
    } catch (const std::exception& error) {
        log(QStringLiteral("core_start_error=") + RuntimeSessionLog::safeError(error));
    }
    // Reached only after a failure; the half-started process must not count as a held core.
    _process.reset();
    co_return false;
}

// The pointer serves only for comparison. A late exit of an earlier core differs from the current
// _process and is ignored, as is one after _stopCore has emptied the field.
void WindowsVpnService::_watchCoreExit(const CoreProcess* process, int exitCode) {
    if (!_process || _process.get() != process)
        return; // stopped by us: not news
    // Safe inside the process's own signal: CoreProcess hands its QProcess to deleteLater.
    _process.reset();
    log(QStringLiteral("core_process_stopped=") + QString::number(exitCode));
    if (_cleaning)
        return;
    std::weak_ptr<bool> alive = _alive;
    // The lambda captures nothing and takes its values as parameters, which live in the
    // coroutine's frame. Captures would die with the temporary lambda at the first suspension.
    startDetached(
        [](WindowsVpnService* self, std::weak_ptr<bool> alive) -> QCoro::Task<void> {
            co_await self->_proxy.restoreSystemProxy();
            if (const auto a = alive.lock(); !a || !*a)
                co_return;
            // Tested after the restore, because a start or clean-up may have begun meanwhile. In
            // that case its own outcome is what the user sees, and an error status would
            // contradict it.
            if (self->_cleaning || self->_sequencer.starting())
                self->log(QStringLiteral("core_exit_during_start=true"));
            else
                self->_status.send(QStringLiteral("error"));
        }(this, alive),
        QStringLiteral("core exit"));
}

// The service core is given up even when the STOP was not clean; only _lastServiceStopClean
// remembers it, and then the next stop removes adapters.
QCoro::Task<void> WindowsVpnService::_stopServiceCore() {
    _lastServiceStopClean = co_await _serviceClient->stopCore();
    _coreViaService = false;
    log(QStringLiteral("service_core_stopped=true clean=") + boolWord(_lastServiceStopClean));
}

QCoro::Task<void> WindowsVpnService::_stopCore() {
    if (_coreViaService)
        co_await _stopServiceCore();
    if (_process) {
        // Taken out of the field before the wait, so the exit signal that follows finds no current
        // process and is not reported as a crash.
        const std::shared_ptr<CoreProcess> process = std::exchange(_process, nullptr);
        // A killed own core gives no assurance about its adapter, so it must not pass for a clean
        // service stop.
        _lastServiceStopClean = false;
        co_await process->stop(CoreProcess::kTerminateLimit);
        log(QStringLiteral("core_process_stopped=true"));
    }
    _removeConfigFile();
}

void WindowsVpnService::_removeConfigFile() {
    // Let go first, since an open file cannot be deleted. The path is emptied in the same move, so
    // a repeated call has no old name left to delete.
    _configHold.reset();
    removeCoreConfig(std::exchange(_configFile, QString()));
}

// ---------------------------------------------------------------------------------------------------
// Queries and probes

QCoro::Task<bool> WindowsVpnService::isRunning() {
    if (_coreViaService)
        co_return co_await _serviceClient->isCoreRunning();
    co_return _ownCoreHeld() && _process->running();
}

QCoro::Task<QMap<QString, qint64>> WindowsVpnService::getStats() {
    co_return QMap<QString, qint64>{{QStringLiteral("rxBytes"), 0}, {QStringLiteral("txBytes"), 0}};
}

QCoro::Task<PublicIpCheckResult> WindowsVpnService::checkPublicIp() {
    // The check goes through the proxy only in system proxy mode. With no mode set the comparison
    // is false and the address seen is that of the direct connection.
    const std::optional<QString> address = co_await _exitCheck.checkExternalIp(_mode == kModeSystemProxy);
    co_return address ? PublicIpCheckResult::address(*address) : PublicIpCheckResult::failed();
}

void WindowsVpnService::updateProfileAvailability(bool hasHysteria2, bool hasVless) {
    log(QStringLiteral("has_hysteria2_link=") + boolWord(hasHysteria2));
    log(QStringLiteral("has_vless_link=") + boolWord(hasVless));
}

VpnRuntimeSnapshot WindowsVpnService::snapshot() const {
    return {_sequencer.lastStartFailure()};
}

// Attempts read the policy when they build a document or judge an address, so node addresses set
// here reach the core only with the next document.
void WindowsVpnService::updateExitPolicy(const QStringList& healthExitIps, const QStringList& nodeAddresses) {
    _policy.updateExitPolicy(healthExitIps, nodeAddresses);
}

QCoro::Task<std::optional<bool>> WindowsVpnService::probeNodeTcp(QString nodeAddress, Millis limit) {
    // A port is assigned from the start of an attempt until the clean-up. During that time a
    // direct connection could run through the tunnel and say nothing about the node itself.
    if (_probePort)
        co_return std::nullopt;
    co_return co_await directTcpHandshake(nodeAddress, limit, _scheduler, _clock);
}

QCoro::Task<std::optional<int>> WindowsVpnService::measureDelay(Millis) {
    if (!_probePort || !_probePassword || !_mode)
        co_return std::nullopt;
    // Copied because a clean-up during the measurement may reset _mode before it is read below.
    const QString mode = *_mode;
    const std::optional<int> ms =
        co_await measureTunnelDelay(*_probePassword, *_probePort, _scheduler, _clock);
    log(QStringLiteral("ping_probe mode=%1 ok=%2 ms=%3")
            .arg(mode, boolWord(ms.has_value()), ms ? QString::number(*ms) : QStringLiteral("-")));
    if (ms)
        co_return ms;
    // A failed probe has two forms: no value in system proxy mode, an exception in tun mode. No
    // value can also mean that no tunnel is set up.
    if (mode == kModeSystemProxy)
        co_return std::nullopt;
    throw WindowsDelayProbeFailed();
}

// Three outcomes: nothing without a tunnel, notPingTarget for an address that is not among the
// public node addresses of the policy, and otherwise a result whose time is empty when the
// handshake failed.
QCoro::Task<std::optional<NodeHandshakeResult>> WindowsVpnService::measureNodeHandshake(QString nodeAddress) {
    if (!_probePort || !_probePassword)
        co_return std::nullopt;
    if (!WindowsSingBoxConfigBuilder::pingTargetAddresses(_policy.nodeIps()).contains(nodeAddress))
        co_return NodeHandshakeResult::notPingTarget();
    const std::optional<int> ms =
        co_await measureNodeViaSocks(nodeAddress, *_probePassword, *_probePort, _scheduler, _clock);
    co_return NodeHandshakeResult{ms};
}

// ---------------------------------------------------------------------------------------------------
// Exit

QCoro::Task<ExitPreparation> WindowsVpnService::prepareForExit() {
    // The exit marks come before the stop request, so a start that resumes because of it already
    // sees them and writes no new document.
    _sequencer.setExiting();
    _exitBegun->store(true);
    ExitPreparation outcome;
    outcome.startupRecoveryPending = !_proxy.startupRecoveryDone();
    _sequencer.requestStop();
    log(QStringLiteral("app_exit_requested=true startup_recovery_pending=") +
        boolWord(outcome.startupRecoveryPending));
    _cleaning = true; // never cleared here: nothing may report the core's end any more
    _watchdog.cancel();

    try {
        // An empty value means the limit ran out; the outcome then keeps its defaults, and neither
        // that nor an exception prevents the core from being stopped below.
        const std::optional<ExitProxyRestore> proxy =
            co_await withTimeout(_scheduler, _proxy.restoreForExit(), kExitProxyLimit);
        if (proxy) {
            outcome.hadProxy = proxy->hadProxy;
            outcome.proxyRestored = proxy->restored;
        } else {
            log(QStringLiteral("exit_proxy_restore_timeout=true"));
        }
    } catch (const std::exception& error) {
        log(QStringLiteral("exit_proxy_restore_error=") + RuntimeSessionLog::safeError(error));
    }

    // A START handed to the pipe may be starting a core right now; its STOP queues behind it.
    outcome.hadCore = _coreViaService || _serviceStartInFlight || _ownCoreHeld();
    if (outcome.hadCore) {
        try {
            const std::optional<bool> stopped =
                co_await withTimeout(_scheduler, _stopCoreForExit(), kExitCoreLimit);
            if (stopped)
                outcome.coreStopped = *stopped;
            else
                log(QStringLiteral("exit_core_stop_timeout=true"));
        } catch (const std::exception& error) {
            log(QStringLiteral("exit_core_stop_error=") + RuntimeSessionLog::safeError(error));
        }
    }
    // The document exists only while an own core is configured; a start cut short by the exit may have
    // written it, and its own clean-up never runs once the application has ended.
    _removeConfigFile();
    // The fixed path is tried as well, because _configFile may be empty although a document was
    // written.
    removeCoreConfig(_configPath());
    log(QStringLiteral("app_exit_prepared ") + outcome.marker());
    co_return outcome;
}

// The result reflects only the service's answer: with just an own core it stays true. Both parts
// run, as an own process can exist beside a START still in flight.
QCoro::Task<bool> WindowsVpnService::_stopCoreForExit() {
    bool result = true;
    if (_coreViaService || _serviceStartInFlight) {
        _coreViaService = false;
        // On a thread of its own with a transport of its own, apart from the client's worker (which a
        // hanging call may hold); a STOP that hangs outlives the exit's limit by itself.
        Completion<bool> answered;
        // The thread owns its captures by value, so it can go on after the wait was given up and
        // this object is gone.
        std::thread([answered, client = _serviceClient] {
            const bool ok = client->stopCoreDetached();
            // Posted to the application's thread, so the waiting coroutine resumes there and not
            // on the detached thread.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [answered, ok] { answered.complete(ok); },
                Qt::QueuedConnection);
        }).detach();
        auto wait = answered.wait();
        result = co_await wait;
        log(QStringLiteral("service_core_stopped=") + boolWord(result));
    }
    if (_process) {
        const std::shared_ptr<CoreProcess> process = std::exchange(_process, nullptr);
        // Uses the exit's own limit instead of the usual kTerminateLimit, since this wait lies
        // within kExitCoreLimit.
        co_await process->stop(kExitTerminateLimit);
        log(QStringLiteral("core_process_stopped=true"));
    }
    _removeConfigFile();
    co_return result;
}

} // namespace tavrin
