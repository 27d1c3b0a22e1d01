#pragma once

// Runs the system's command-line programs (reg.exe, powershell.exe, net.exe and the like) as child
// processes. A command is a program and an argument list, never a shell string, so no argument can
// change what runs. Every run has a time limit; a program that overstays it is killed.

#include "base/clock.h"
#include "platform/code_pages.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <stdexcept>

namespace tavrin {

inline constexpr Millis kDefaultCommandTimeLimit{std::chrono::seconds(30)};

// What a finished command left behind.
struct CommandResult {
    int exitCode = 0;
    bool crashed = false; // ended by a signal or an unhandled fault; exitCode is then -1
    QByteArray standardOutput;
    QByteArray standardError;
    // The code page the program wrote its output in: the machine's OEM code page for the console
    // programs of Windows (reg.exe, powershell.exe, net.exe), the local 8-bit encoding elsewhere.
    unsigned codePage = kLocalCodePage;

    // The output as text of the code page it was written in.
    QString outputText() const { return decodeCodePage(standardOutput, codePage); }
    QString errorText() const { return decodeCodePage(standardError, codePage); }
};

// The command did not run to its end: the program could not be started, or it overstayed its limit
// and was killed.
class CommandError : public std::runtime_error {
public:
    enum class Kind { FailedToStart, TimedOut };
    CommandError(Kind kind, const QString& message)
        : std::runtime_error(message.toStdString()), _kind(kind), _message(message) {}
    Kind kind() const { return _kind; }
    const QString& message() const { return _message; }

private:
    Kind _kind;
    QString _message;
};

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    // Runs program with arguments, its standard input closed, and completes when it has ended.
    // environment: the NAME=value entries it starts with in place of this process's environment (a
    // system program gets systemProgramEnvironment(), system_programs.h); empty passes this process's on.
    // Raises CommandError when it cannot be started or overstays timeLimit.
    virtual QCoro::Task<CommandResult> run(QString program, QStringList arguments,
                                           Millis timeLimit = kDefaultCommandTimeLimit,
                                           QStringList environment = {}) = 0;
};

// Real child processes through QProcess. The time limit is measured on scheduler.
class ProcessCommandRunner final : public CommandRunner {
public:
    explicit ProcessCommandRunner(Scheduler& scheduler = systemScheduler());
    QCoro::Task<CommandResult> run(QString program, QStringList arguments,
                                   Millis timeLimit = kDefaultCommandTimeLimit,
                                   QStringList environment = {}) override;

private:
    Scheduler& _scheduler;
};

// The process-wide runner: real processes on Windows; elsewhere the Windows-command emulator, which
// answers reg.exe, powershell.exe and net.exe and passes every other program to real processes.
CommandRunner& commandRunner();
// Replaces the process-wide runner (tests); nullptr restores the default. The caller keeps ownership.
void setCommandRunner(CommandRunner* runner);

} // namespace tavrin
