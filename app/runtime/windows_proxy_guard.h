#pragma once

// Every change the runtime makes to the current user's Windows proxy setting: pointing it at the core's
// local proxy (system-proxy mode), switching off another program's proxy (TUN modes), and undoing
// either from a backup kept in memory and in proxy-backup.json, on stop, failure, exit and at the next
// start after a crash. All registry access goes through reg.exe on the command runner, each value one
// argument, never a shell.

#include "base/clock.h"
#include "base/one_shot_event.h"
#include "runtime/runtime_log_line.h"
#include "runtime/windows_proxy_state.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace tavrin {

class CommandRunner;

inline const QString kInternetSettingsKey =
    QStringLiteral("HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings");

// What the exit preparation found and did with the proxy.
struct ExitProxyRestore {
    bool hadProxy = false;
    bool restored = false;
};

class WindowsProxyGuard {
public:
    struct Options {
        CommandRunner* runner = nullptr; // the process-wide runner when absent
        QString runtimeDir{};            // the runtime folder; no backup file while empty
        // The folder a run of the other kind (elevated or not) keeps its backup in: read and cleared too.
        QString otherRuntimeDir{};
        bool administratorsFolder = false; // runtimeDir is the administrators' (this process is elevated)
        Millis portCheckLimit{300};
        Millis startupRecoveryLimit{std::chrono::seconds(5)};
    };

    WindowsProxyGuard(Scheduler& scheduler, RuntimeLogLine log, Options options);
    explicit WindowsProxyGuard(Scheduler& scheduler, RuntimeLogLine log = {});
    ~WindowsProxyGuard();

    // Registry. A value that cannot be read is absent; the exit code of a write is -1 when reg.exe
    // could not be run at all.
    QCoro::Task<std::optional<QString>> queryRegistryValue(QString name);
    QCoro::Task<WindowsProxyState> readProxyState();
    QCoro::Task<void> notifyProxyChanged();
    QCoro::Task<bool> writeProxyState(WindowsProxyState state);

    // The folders, once they are known (see Options).
    void setRuntimeFolders(QString runtimeDir, QString otherRuntimeDir, bool administratorsFolder);

    // The backup file. readProxyBackup reads the backups of both folders and yields the older one (the
    // setting before the first change); it logs and removes a file it cannot use (it would otherwise
    // block every later recovery). writeProxyBackup replaces this folder's file atomically;
    // deleteProxyBackup removes both.
    QString proxyBackupFile() const;
    QString otherProxyBackupFile() const;
    std::optional<WindowsProxyState> readProxyBackup();
    bool writeProxyBackup(const WindowsProxyState& state);
    void deleteProxyBackup();
    const std::optional<WindowsProxyState>& memoryBackup() const { return _memoryBackup; }
    // A backup is held in memory or the file yields one.
    bool hasBackup();

    // TUN modes: backs up and switches off another program's proxy. False when it stays on.
    QCoro::Task<bool> disableForeignProxy();
    // System-proxy mode: backs up the setting and points it at the local proxy. False when the
    // setting could not be made (the attempt must then fail: traffic would bypass the tunnel).
    QCoro::Task<bool> enableSystemProxy();
    // Undoes the change from the backup; true when there was none or the restore fully succeeded.
    QCoro::Task<bool> restoreSystemProxy();

    // Records write as the latest pending proxy write until it completes (unless a newer one replaced it).
    QCoro::Task<bool> trackProxyWrite(QCoro::Task<bool> write);
    std::optional<OneShotEvent> pendingProxyWrite() const { return _pendingWrite; }

    QCoro::Task<bool> isLocalPortListening(quint16 port);

    // The start-up recovery: started once (by the runtime's construction), awaited by the first start
    // and stop for at most the recovery limit. openLog opens the runtime log first.
    void startStartupRecovery(std::function<QCoro::Task<void>()> openLog = {});
    bool startupRecoveryDone() const { return _startupRecovery.isSet(); }
    QCoro::Task<void> awaitStartupRecovery(QString phase);
    QCoro::Task<void> recoverInterruptedProxy();

    // The application's requests to the provider's hosts go through the local proxy while the
    // system-proxy mode is connected: installed by an accepted attempt, removed first by every restore.
    void installApiOverrides();
    void removeApiOverrides();
    bool apiOverridesInstalled() const { return _apiOverride != nullptr; }

    // The exit path: waits for a pending write, then restores when a backup is held.
    QCoro::Task<ExitProxyRestore> restoreForExit();
    static QCoro::Task<ExitProxyRestore> restoreProxyForExit(std::optional<OneShotEvent> pendingWrite,
                                                             std::function<bool()> hasProxy,
                                                             RuntimeLogLine log,
                                                             std::function<QCoro::Task<bool>()> restore);

private:
    QCoro::Task<int> runReg(QStringList arguments);
    QCoro::Task<int> writeValue(const QString& name, const QString& type, const QString& data);
    void log(const QString& text) const;
    std::optional<WindowsProxyState> readBackupAt(const QString& file);
    void removeBackupAt(const QString& file);

    Scheduler& _scheduler;
    RuntimeLogLine _log;
    Options _options;
    std::optional<WindowsProxyState> _memoryBackup;
    std::optional<OneShotEvent> _pendingWrite;
    OneShotEvent _startupRecovery;
    bool _startupRecoveryStarted = false;
    std::shared_ptr<const void> _apiOverride; // identifies the installed hook
};

} // namespace tavrin
