#pragma once

// Stand-in for the Windows programs the application runs, used where there is no Windows. It answers
// reg.exe (query, add, delete), powershell.exe (the scripts of powershell_scripts.h) and net.exe (the
// elevation test) in their real output forms, OEM code page and exit codes, and hands every other program to
// real processes. The machine it emulates (registry, elevation, network devices, a record of the commands
// run) lives in one JSON file, read and written under a lock for every command, so several processes
// share it and a crashed run leaves it for the next start to find.

#include "platform/command_runner.h"

#include "base/json.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tavrin {

struct EmulatedCommand {
    QString program; // lower-case file name, such as "reg.exe"
    QStringList arguments;
    int exitCode = 0;
};

struct EmulatedNetDevice {
    QString instanceId;
    QString friendlyName;
};

class WindowsCommandEmulator final : public CommandRunner {
public:
    // Emulates the machine kept in stateFile; a missing file is a fresh machine (a random MachineGuid
    // and the proxy switched off). Other programs go to passThrough, or to real processes.
    explicit WindowsCommandEmulator(QString stateFile, Scheduler& scheduler = systemScheduler(),
                                    CommandRunner* passThrough = nullptr);

    // TAVRIN_WINDOWS_EMULATOR_STATE when set, else a file in the user's generic data location.
    static QString defaultStateFile();
    const QString& stateFile() const { return _stateFile; }

    // An emulated program started with any other environment than systemProgramEnvironment() (the
    // user's, which an elevated program would take its module path, profiler and temporary folder from)
    // cannot be started (CommandError::FailedToStart).
    QCoro::Task<CommandResult> run(QString program, QStringList arguments,
                                   Millis timeLimit = kDefaultCommandTimeLimit,
                                   QStringList environment = {}) override;

    // Direct access to the emulated machine, for tests and seeding; no elevation is needed here.
    // An empty machine: no registry keys, not elevated, elevation prompts approved, no devices.
    void resetToEmptyMachine();
    // data in the form reg add takes after /d (decimal or 0x-prefixed hexadecimal for REG_DWORD and
    // REG_QWORD). Returns false for an unknown key root, type or malformed number.
    bool setRegistryValue(const QString& key, const QString& name, const QString& type, const QString& data);
    // The data as reg query prints it ("0x1" for a DWORD), absent when the value does not exist.
    std::optional<QString> registryValue(const QString& key, const QString& name) const;
    void removeRegistryValue(const QString& key, const QString& name);

    bool elevated() const;
    void setElevated(bool elevated);
    // Whether the user approves an elevation prompt (Start-Process -Verb RunAs).
    void setElevationApproved(bool approved);

    void addNetDevice(const QString& instanceId, const QString& friendlyName);
    QList<EmulatedNetDevice> netDevices() const;
    // A folder in which a TUN core leaves its adapter's marker file (tun-adapter.json) when it is
    // killed: the removal of stale adapters removes that adapter too.
    void addAdapterMarkerFolder(const QString& folder);

    // An unavailable program cannot be started (CommandError::FailedToStart); name like "reg.exe".
    void setUnavailable(const QString& program, bool unavailable);
    // A program answers only after delay (on the scheduler); past the time limit it counts as killed.
    void setDelay(const QString& program, Millis delay);

    // The OEM code page the emulated programs write their output in (866 unless set); the data of
    // registry values that the page lacks comes out as '?', as on Windows.
    unsigned oemCodePage() const;
    void setOemCodePage(unsigned codePage);

    // Commands answered so far (the newest 500), oldest first.
    QList<EmulatedCommand> history() const;
    void clearHistory();
    int internetOptionsRefreshCount() const;

private:
    QString _stateFile;
    Scheduler& _scheduler;
    std::unique_ptr<ProcessCommandRunner> _ownProcesses;
    CommandRunner* _passThrough;
};

} // namespace tavrin
