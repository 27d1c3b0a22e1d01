/*
 * Edits the current user's proxy values with reg.exe and keeps the earlier setting so that it can
 * be put back. A change first fills _memoryBackup and writes the JSON file, and only then touches
 * the registry and asks for a refresh. A restore takes the memory copy or, failing that, the file,
 * and both are dropped only after the switch and the server were both written. After a crash the
 * start-up recovery works from the file, or without a usable one looks for our own address left in
 * the registry. The exit path waits for a tracked write before it restores.
 */
#include "runtime/windows_proxy_guard.h"

#include "base/async.h"
#include "base/json.h"
#include "base/private_file.h"
#include "config/build_config.h"
#include "platform/administrators_folder.h"
#include "platform/command_runner.h"
#include "platform/file_links.h"
#include "platform/powershell_scripts.h"
#include "platform/system_programs.h"
#include "runtime/api_through_proxy_overrides.h"
#include "runtime/core_launch.h"
#include "runtime/runtime_session_log.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QRegularExpression>
#include <QTcpSocket>

#include <memory>

namespace tavrin {

namespace {

QString regProgram() {
    return systemProgram(QStringLiteral("reg.exe"));
}
const QString kProxyEnable = QStringLiteral("ProxyEnable");
const QString kProxyServer = QStringLiteral("ProxyServer");
constexpr Millis kRegTimeLimit{std::chrono::seconds(15)};

QString boolWord(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// Leaves the deletion to the event loop, so a socket is not destroyed while one of its own events
// may still be on the stack.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

} // namespace

WindowsProxyGuard::WindowsProxyGuard(Scheduler& scheduler, RuntimeLogLine log, Options options)
    : _scheduler(scheduler), _log(std::move(log)), _options(std::move(options)) {}

WindowsProxyGuard::WindowsProxyGuard(Scheduler& scheduler, RuntimeLogLine log)
    : WindowsProxyGuard(scheduler, std::move(log), Options{}) {}

WindowsProxyGuard::~WindowsProxyGuard() = default;

void WindowsProxyGuard::log(const QString& text) const {
    if (_log)
        _log(text);
}

// ---------------------------------------------------------------------------------------------------
// Registry through reg.exe

QCoro::Task<int> WindowsProxyGuard::runReg(QStringList arguments) {
    CommandRunner& runner = _options.runner ? *_options.runner : commandRunner();
    try {
        const CommandResult result = co_await runner.run(regProgram(), std::move(arguments), kRegTimeLimit,
                                                         systemProgramEnvironment());
        // The exit code of a crashed process says nothing reliable, so it is replaced by -1;
        // callers treat 0 alone as success.
        co_return result.crashed ? -1 : result.exitCode;
    } catch (...) {
        co_return -1; // could not be run or overstayed its limit: a failed write
    }
}

// Runs one query and picks the data out of its printed text. A missing value, a failed run and a
// passed time limit all come back as nullopt, so a caller cannot tell them apart.
QCoro::Task<std::optional<QString>> WindowsProxyGuard::queryRegistryValue(QString name) {
    CommandRunner& runner = _options.runner ? *_options.runner : commandRunner();
    CommandResult result;
    try {
        const QStringList arguments{QStringLiteral("query"), kInternetSettingsKey, QStringLiteral("/v"),
                                    name};
        result = co_await runner.run(regProgram(), arguments, kRegTimeLimit, systemProgramEnvironment());
    } catch (...) {
        co_return std::nullopt;
    }
    if (result.crashed || result.exitCode != 0)
        co_return std::nullopt;
    // A printed line such as "ProxyEnable    REG_DWORD    0x1" yields "0x1". The capture runs to
    // the end of the line, so a server value containing spaces or semicolons stays whole.
    const QRegularExpression pattern(QRegularExpression::escape(name) +
                                         QStringLiteral("\\s+REG_\\w+\\s+([^\\r\\n]+)"),
                                     QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(result.outputText());
    if (!match.hasMatch())
        co_return std::nullopt;
    co_return match.captured(1).trimmed();
}

QCoro::Task<WindowsProxyState> WindowsProxyGuard::readProxyState() {
    const std::optional<QString> enable = co_await queryRegistryValue(kProxyEnable);
    const std::optional<QString> server = co_await queryRegistryValue(kProxyServer);
    // Leaves a trace that the state returned here, which enableSystemProxy may keep as its backup,
    // was read while the registry already named our proxy.
    if (windows_proxy::proxyServerIsOurs(server))
        log(QStringLiteral("own_proxy_found_in_registry=true"));
    co_return windows_proxy::interpretRegistryProxy(enable, server);
}

// The methods that change the setting call this even after a failed write, since one of two values
// may have changed all the same.
QCoro::Task<void> WindowsProxyGuard::notifyProxyChanged() {
    CommandRunner& runner = _options.runner ? *_options.runner : commandRunner();
    try {
        co_await runner.run(powershell::program(),
                            powershell::arguments(powershell::internetOptionsRefreshScript()), kRegTimeLimit,
                            systemProgramEnvironment());
    } catch (...) {
        // The refresh only hurries other programs along; they read the setting again anyway.
    }
}

// The closing /f makes reg.exe overwrite an existing value without asking; otherwise it would wait
// for an answer until the time limit.
QCoro::Task<int> WindowsProxyGuard::writeValue(const QString& name, const QString& type,
                                               const QString& data) {
    // data is one argument of its own, whatever it holds.
    const QStringList arguments{QStringLiteral("add"), kInternetSettingsKey,
                                QStringLiteral("/v"),  name,
                                QStringLiteral("/t"),  type,
                                QStringLiteral("/d"),  data,
                                QStringLiteral("/f")};
    co_return co_await runReg(arguments);
}

// Attempts both values even if the first fails, and succeeds only if both did. For example, with
// the switch written (exit code 0) and the server refused (exit code 1), it logs enable=true
// server=false, returns false and keeps the backups.
QCoro::Task<bool> WindowsProxyGuard::writeProxyState(WindowsProxyState state) {
    const int enableExit = co_await writeValue(kProxyEnable, QStringLiteral("REG_DWORD"),
                                               state.enabled ? QStringLiteral("1") : QStringLiteral("0"));
    const bool enableOk = enableExit == 0;
    bool serverOk = false;
    // A missing and an empty server are treated alike: the value is deleted rather than written
    // empty.
    if (state.server && !state.server->isEmpty()) {
        serverOk = co_await writeValue(kProxyServer, QStringLiteral("REG_SZ"), *state.server) == 0;
    } else {
        const QStringList arguments{QStringLiteral("delete"), kInternetSettingsKey, QStringLiteral("/v"),
                                    kProxyServer, QStringLiteral("/f")};
        const int deleteExit = co_await runReg(arguments);
        // Deleting a value that is not there fails, and is what we wanted.
        serverOk = deleteExit == 0 || !(co_await queryRegistryValue(kProxyServer));
    }
    co_await notifyProxyChanged();

    if (enableOk && serverOk) {
        // Memory and files are dropped together, and only now. A leftover of either would make
        // hasBackup() true, and a later restore would overwrite whatever the user has set since.
        _memoryBackup.reset();
        deleteProxyBackup();
        log(QStringLiteral("system_proxy_restored=true"));
        co_return true;
    }
    if (enableOk || serverOk)
        log(QStringLiteral("system_proxy_restore_partial=true enable=%1 server=%2")
                .arg(boolWord(enableOk), boolWord(serverOk)));
    else
        log(QStringLiteral("system_proxy_restore_failed=%1").arg(enableExit));
    co_return false; // the backup stays for a later restore
}

// ---------------------------------------------------------------------------------------------------
// Backup

namespace {

// An empty folder must give an empty path, which the read and remove methods skip; QDir would
// otherwise resolve the file name against the working directory.
QString backupFileIn(const QString& folder) {
    return folder.isEmpty() ? QString() : QDir(folder).filePath(QStringLiteral("proxy-backup.json"));
}

} // namespace

// Unless Options already named the folders, this has to come before startStartupRecovery: with
// empty folders the recovery finds no backup file and is left with the check for an orphaned
// setting.
void WindowsProxyGuard::setRuntimeFolders(QString runtimeDir, QString otherRuntimeDir,
                                          bool administratorsFolder) {
    _options.runtimeDir = std::move(runtimeDir);
    _options.otherRuntimeDir = std::move(otherRuntimeDir);
    _options.administratorsFolder = administratorsFolder;
}

QString WindowsProxyGuard::proxyBackupFile() const {
    return backupFileIn(_options.runtimeDir);
}

QString WindowsProxyGuard::otherProxyBackupFile() const {
    return backupFileIn(_options.otherRuntimeDir);
}

// The result of the deletion is not looked at, so a file that is already gone is no error.
void WindowsProxyGuard::removeBackupAt(const QString& file) {
    if (file.isEmpty())
        return;
    // The user's folder, seen by an elevated process: a folder on its path may have become a link, which
    // would turn this into a deletion of another folder's file with the administrators' rights.
    if (_options.administratorsFolder && file == otherProxyBackupFile())
        removeTreeWithoutLinks(file);
    else
        QFile::remove(file);
}

// An empty path, a missing file and a path with a link yield nothing and leave the file alone; a
// file that cannot be opened or understood is also logged and removed.
std::optional<WindowsProxyState> WindowsProxyGuard::readBackupAt(const QString& file) {
    if (file.isEmpty() || !QFile::exists(file))
        return std::nullopt;
    // Nothing read through a link into the administrators' own files.
    if (_options.administratorsFolder && file == otherProxyBackupFile() && !firstLinkOnPath(file).isEmpty())
        return std::nullopt;
    QFile reading(file);
    std::optional<WindowsProxyState> state;
    if (reading.open(QIODevice::ReadOnly)) {
        try {
            const Json doc = json::parse(reading.readAll());
            // The "server" key must be present as a string or null, while a missing or non-boolean
            // "enabled" counts as false. So {"server":null} reads as switched off without a
            // server, but {"enabled":true} is unusable.
            const Json* server = doc.is_object() && doc.contains("server") ? &doc["server"] : nullptr;
            if (server && (server->is_string() || server->is_null())) {
                const Json* enabled = json::find(doc, "enabled");
                state = WindowsProxyState{
                    enabled && enabled->is_boolean() && enabled->get<bool>(),
                    server->is_string() ? std::optional<QString>(json::toQString(*server)) : std::nullopt};
            }
        } catch (...) {
        }
        // Closed before the removal below, because Windows normally refuses to delete a file that
        // is still open.
        reading.close();
    }
    if (!state) {
        // Kept, it would stand in for a real backup at every later start and block the orphan check.
        log(QStringLiteral("proxy_backup_unreadable=true"));
        removeBackupAt(file);
    }
    return state;
}

std::optional<WindowsProxyState> WindowsProxyGuard::readProxyBackup() {
    const QString own = proxyBackupFile();
    const QString other = otherProxyBackupFile();
    // Both files are read even when the first is usable, so an unusable one in either folder gets
    // cleared away.
    const std::optional<WindowsProxyState> ownState = readBackupAt(own);
    const std::optional<WindowsProxyState> otherState = readBackupAt(other);
    if (!ownState || !otherState)
        return ownState ? ownState : otherState;
    // Both: two runs changed the setting without restoring it, and the older backup holds the setting
    // from before the first change.
    return QFileInfo(other).lastModified() < QFileInfo(own).lastModified() ? otherState : ownState;
}

bool WindowsProxyGuard::writeProxyBackup(const WindowsProxyState& state) {
    Json doc = Json::object();
    doc["enabled"] = state.enabled;
    // No server is stored as null, distinct from an empty string, and readBackupAt turns it back
    // into an absent value.
    doc["server"] = state.server ? Json(json::toStd(*state.server)) : Json(nullptr);
    QString error;
    // Never through a link on the folder's path: whoever made it chooses where the file goes.
    bool reachable = true;
    // A folder that cannot be prepared counts as a failed write, which makes enableSystemProxy and
    // disableForeignProxy stop before they touch the registry.
    try {
        ensureRuntimeFolder(_options.runtimeDir);
    } catch (const std::runtime_error&) {
        reachable = false;
    }
    if (!reachable || !writePrivateFile(proxyBackupFile(), json::dump(doc), &error)) {
        log(QStringLiteral("proxy_backup_write_failed=true"));
        return false;
    }
    // A later unelevated run restores it and must be able to delete it, or it would restore it again at
    // every start.
    if (_options.administratorsFolder && !shareWithUnelevatedUser(proxyBackupFile()))
        log(QStringLiteral("proxy_backup_share_failed=true"));
    // Failing to share the file does not fail the write: the backup is on disk, which is what
    // callers need before they change the setting.
    return true;
}

// Both folders are cleared, since readProxyBackup would pick up a file left in either and bring
// back an outdated setting.
void WindowsProxyGuard::deleteProxyBackup() {
    removeBackupAt(proxyBackupFile());
    removeBackupAt(otherProxyBackupFile());
}

// Not a pure query: with nothing in memory it reads the files, which may log and remove an
// unusable one.
bool WindowsProxyGuard::hasBackup() {
    return _memoryBackup.has_value() || readProxyBackup().has_value();
}

// ---------------------------------------------------------------------------------------------------
// Changes and restore

QCoro::Task<bool> WindowsProxyGuard::disableForeignProxy() {
    // The same two values serve for the check and for the backup, so what is saved is exactly what
    // was judged to be foreign.
    const std::optional<QString> enable = co_await queryRegistryValue(kProxyEnable);
    const std::optional<QString> server = co_await queryRegistryValue(kProxyServer);
    const std::optional<QString> foreign = windows_proxy::foreignProxyServer(enable, server);
    if (!foreign)
        co_return true; // off, without a server, or ours
    // A backup held in memory is the setting before the first change; it is never replaced.
    if (!_memoryBackup)
        _memoryBackup = windows_proxy::interpretRegistryProxy(enable, server);
    if (!writeProxyBackup(*_memoryBackup))
        co_return false; // without a backup on disk a crash would lose the user's proxy
    // Only the switch is turned off; the other program's server value stays in the registry.
    const int exitCode = co_await writeValue(kProxyEnable, QStringLiteral("REG_DWORD"), QStringLiteral("0"));
    co_await notifyProxyChanged();
    if (exitCode == 0) {
        log(QStringLiteral("foreign_proxy_disabled server=%1").arg(*foreign));
        co_return true;
    }
    // The backup is kept here: -1 can also mean that reg.exe overstayed its limit, so the switch
    // may have changed after all.
    log(QStringLiteral("foreign_proxy_disable_failed=%1 server=%2").arg(exitCode).arg(*foreign));
    co_return false;
}

QCoro::Task<bool> WindowsProxyGuard::enableSystemProxy() {
    // Filled only when empty. A second call without a restore in between would otherwise read our
    // own address and save it as the user's setting.
    if (!_memoryBackup)
        _memoryBackup = co_await readProxyState();
    if (!writeProxyBackup(*_memoryBackup))
        co_return false;
    const int enableExit =
        co_await writeValue(kProxyEnable, QStringLiteral("REG_DWORD"), QStringLiteral("1"));
    const int serverExit =
        co_await writeValue(kProxyServer, QStringLiteral("REG_SZ"), windows_proxy::ownProxyValue());
    co_await notifyProxyChanged();
    // One failed value fails the whole change, for example enable=0 server=1. Nothing is rolled
    // back here; the backup remains, so restoreSystemProxy can undo the half that was written.
    if (enableExit != 0 || serverExit != 0) {
        log(QStringLiteral("system_proxy_enable_failed enable=%1 server=%2").arg(enableExit).arg(serverExit));
        co_return false;
    }
    log(QStringLiteral("system_proxy_enabled=true"));
    co_return true;
}

QCoro::Task<bool> WindowsProxyGuard::restoreSystemProxy() {
    removeApiOverrides();
    // The memory copy wins because it holds the setting from before this run's first change; the
    // files matter when memory is empty, as after a crash.
    std::optional<WindowsProxyState> backup = _memoryBackup;
    if (!backup)
        backup = readProxyBackup();
    if (!backup)
        co_return true;
    // From here on the target's state is what gets written, not the backup itself, which may have
    // been found poisoned.
    ProxyRestoreTarget target = windows_proxy::restoreTarget(*backup);
    if (target.poisoned)
        log(QStringLiteral("poisoned_proxy_backup_ignored=true"));
    WindowsProxyState state = target.state;
    // A proxy on this machine works only while its program runs. If the saved server is loopback
    // port 8080 and nothing answers there, the server value is still written back but the switch
    // is set to 0, so that programs are not sent to a dead port.
    if (state.enabled) {
        if (const std::optional<int> port = windows_proxy::loopbackProxyPort(state.server)) {
            if (!(co_await isLocalPortListening(quint16(*port)))) {
                log(QStringLiteral("foreign_proxy_dead port=%1 restore_enabled=false").arg(*port));
                state.enabled = false;
            }
        }
    }
    const bool ok = co_await writeProxyState(state);
    if (ok && state.enabled)
        log(QStringLiteral("foreign_proxy_restored server=%1").arg(state.server.value_or(QString())));
    co_return ok;
}

// QCoro tasks start eagerly, so write may already be running when it arrives here. For the same
// reason _pendingWrite is set before the caller gets its task back.
QCoro::Task<bool> WindowsProxyGuard::trackProxyWrite(QCoro::Task<bool> write) {
    OneShotEvent done;
    _pendingWrite = done;
    bool result = false;
    try {
        result = co_await std::move(write);
    } catch (...) {
        // The event must be set on failure too, or an exit waiting for this write would wait
        // forever. Waiters hold their own copy of the event, so clearing the member does not
        // disturb them.
        done.set();
        if (_pendingWrite && _pendingWrite->sameAs(done))
            _pendingWrite.reset();
        throw;
    }
    done.set();
    // With overlapping writes A and then B, the slot holds B's event when A ends; the comparison
    // keeps A from clearing it.
    if (_pendingWrite && _pendingWrite->sameAs(done))
        _pendingWrite.reset();
    co_return result;
}

// Tries a connection and waits for the first of three events: connected, an error, or the time
// limit of 300 ms by default. Only the first gives true, so a listener that answers too late
// counts as absent.
QCoro::Task<bool> WindowsProxyGuard::isLocalPortListening(quint16 port) {
    std::unique_ptr<QTcpSocket, DeleteLater> socket(new QTcpSocket);
    OneShotEvent ended;
    bool connected = false;
    // Resumed in a later turn, not inside the socket's own signal, since the socket is closed then.
    auto later = [ended] {
        QMetaObject::invokeMethod(
            qApp, [ended] { ended.set(); }, Qt::QueuedConnection);
    };
    QObject::connect(socket.get(), &QAbstractSocket::connected, socket.get(), [&connected, later] {
        connected = true;
        later();
    });
    QObject::connect(socket.get(), &QAbstractSocket::errorOccurred, socket.get(), [later] { later(); });
    const Scheduler::TimerId timer = _scheduler.singleShot(_options.portCheckLimit, [ended] { ended.set(); });
    socket->connectToHost(QHostAddress::LocalHost, port);
    OneShotEvent::Awaiter awaiter = ended.awaiter();
    co_await awaiter;
    _scheduler.cancel(timer);
    // Disconnected before abort(), so that no signal raised while closing can run the handlers,
    // one of which writes to the local variable connected.
    QObject::disconnect(socket.get(), nullptr, nullptr, nullptr);
    socket->abort();
    co_return connected;
}

void WindowsProxyGuard::installApiOverrides() {
    // Installing twice would remember our own hook as the previous one, and removal would then put
    // ours back.
    if (_apiOverride)
        return;
    ApiThroughProxyOverrides overrides{httpClientHook(), int(config::kLocalProxyPort)};
    // The token is copied before the hook is moved away; it is how removeApiOverrides later
    // recognises this very installation.
    _apiOverride = overrides.token;
    setHttpClientHook(std::move(overrides));
    log(QStringLiteral("api_http_overrides=installed"));
}

void WindowsProxyGuard::removeApiOverrides() {
    if (!_apiOverride)
        return;
    // Put the remembered hook back only while ours is still the current one.
    const HttpClientHook current = httpClientHook();
    if (const auto* ours = current.target<ApiThroughProxyOverrides>(); ours && ours->token == _apiOverride)
        setHttpClientHook(ours->previous);
    // Forgotten even when another hook has taken over and is left in place, so that a later
    // connection can install ours again.
    _apiOverride.reset();
    log(QStringLiteral("api_http_overrides=removed"));
}

// ---------------------------------------------------------------------------------------------------
// Start-up recovery and exit

void WindowsProxyGuard::startStartupRecovery(std::function<QCoro::Task<void>()> openLog) {
    if (_startupRecoveryStarted)
        return;
    // Set before the work starts, so a repeated call returns at once even while the recovery is
    // still running.
    _startupRecoveryStarted = true;
    OneShotEvent done = _startupRecovery;
    // The coroutine gets everything as parameters, not captures: the lambda object is gone after
    // this statement, while parameters are copied into the coroutine's frame. The guard is passed
    // as a plain pointer and must outlive the recovery.
    startDetached(
        [](WindowsProxyGuard* self, std::function<QCoro::Task<void>()> open,
           OneShotEvent finished) -> QCoro::Task<void> {
            try {
                if (open)
                    co_await open();
                co_await self->recoverInterruptedProxy();
            } catch (...) {
                // Set on failure as well, for instance when opening the log fails; otherwise
                // awaitStartupRecovery would use up its whole limit. The exception then goes on to
                // startDetached.
                finished.set();
                throw;
            }
            finished.set();
        }(this, std::move(openLog), done),
        QStringLiteral("proxy start-up recovery"));
}

// Returns at once when the recovery was never started or has ended. At the limit, 5 seconds by
// default, only the wait is given up: the recovery runs on, detached, and the caller continues
// beside it.
QCoro::Task<void> WindowsProxyGuard::awaitStartupRecovery(QString phase) {
    if (!_startupRecoveryStarted || _startupRecovery.isSet())
        co_return;
    const auto finished =
        co_await withTimeout(_scheduler, _startupRecovery.wait(), _options.startupRecoveryLimit);
    if (!finished)
        log(QStringLiteral("startup_recovery_timeout=true phase=%1").arg(phase));
}

QCoro::Task<void> WindowsProxyGuard::recoverInterruptedProxy() {
    try {
        if (QFile::exists(proxyBackupFile()) || QFile::exists(otherProxyBackupFile())) {
            if (std::optional<WindowsProxyState> backup = readProxyBackup()) {
                // Put in memory before the restore, so that if it fails, a later change keeps this
                // older setting instead of backing up the current one.
                _memoryBackup = backup;
                const bool restored = co_await restoreSystemProxy();
                log(QStringLiteral("interrupted_proxy_recovered=%1").arg(boolWord(restored)));
                co_return;
            }
            // An unusable backup was logged and removed: look for an orphaned own setting instead.
        }
        // Without a usable backup only the server value is examined, whether or not the switch is
        // on.
        const std::optional<QString> server = co_await queryRegistryValue(kProxyServer);
        if (!windows_proxy::proxyServerIsOurs(server))
            co_return;
        // A program that answers on our port may be the one the setting is meant for, so the
        // setting is left alone.
        if (co_await isLocalPortListening(quint16(config::kLocalProxyPort))) {
            log(QStringLiteral("foreign_proxy_on_our_port=true"));
            co_return;
        }
        log(QStringLiteral("orphaned_local_proxy_cleared=true"));
        co_await writeProxyState(WindowsProxyState::disabled());
    } catch (...) {
        // The failure ends here as a log line, so the start-up recovery still counts as finished
        // and the first start is not held up.
        log(QStringLiteral("interrupted_proxy_recovery_error=%1")
                .arg(RuntimeSessionLog::safeError(std::current_exception())));
    }
}

// Hands over a copy of the pending event, so the wait holds even if the member is cleared
// meanwhile. The lambdas use this guard, which must live until the task ends.
QCoro::Task<ExitProxyRestore> WindowsProxyGuard::restoreForExit() {
    co_return co_await restoreProxyForExit(
        _pendingWrite, [this] { return hasBackup(); }, _log, [this] { return restoreSystemProxy(); });
}

QCoro::Task<ExitProxyRestore>
WindowsProxyGuard::restoreProxyForExit(std::optional<OneShotEvent> pendingWrite,
                                       std::function<bool()> hasProxy, RuntimeLogLine log,
                                       std::function<QCoro::Task<bool>()> restore) {
    // Restoring during an unfinished write could let that write land last and leave Windows
    // pointing at our proxy. This wait has no limit of its own.
    if (pendingWrite && !pendingWrite->isSet()) {
        if (log)
            log(QStringLiteral("exit_waits_proxy_enable=true"));
        co_await pendingWrite->wait(); // its own failure does not matter here
    }
    ExitProxyRestore outcome;
    // Asked after the wait, because the write just finished may have created the backup. If there
    // is none, restored stays false, which then means nothing to do rather than a failure.
    outcome.hadProxy = hasProxy();
    if (outcome.hadProxy)
        outcome.restored = co_await restore();
    co_return outcome;
}

} // namespace tavrin
