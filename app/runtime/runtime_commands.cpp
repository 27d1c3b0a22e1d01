/*
 * Runs two system programs through the caller's CommandRunner and reduces each outcome to what the
 * caller can use: a yes or no for elevation, one log line for the adapter cleanup. Errors take
 * different ways: the elevation test lets a runner's exception pass, while the cleanup turns it
 * into its log line.
 */
#include "runtime/runtime_commands.h"

#include "platform/powershell_scripts.h"
#include "platform/system_programs.h"
#include "runtime/runtime_session_log.h"

namespace tavrin {

QCoro::Task<bool> isAdministrator(CommandRunner& runner) {
    // Named first: GCC 12 cannot take a QStringLiteral list straight into a coroutine's arguments.
    const QStringList arguments{QStringLiteral("session")};
    const CommandResult result = co_await runner.run(systemProgram(QStringLiteral("net.exe")), arguments,
                                                     kDefaultCommandTimeLimit, systemProgramEnvironment());
    // A crashed run counts as not elevated, whatever exit code it carries.
    co_return !result.crashed && result.exitCode == 0;
}

QCoro::Task<void> removeStaleTunAdapters(CommandRunner& runner, RuntimeLogLine log) {
    QString line;
    try {
        const CommandResult result = co_await runner.run(
            powershell::program(), powershell::arguments(powershell::staleAdapterRemovalScript()),
            kDefaultCommandTimeLimit, systemProgramEnvironment());
        // A nonzero exit code is only recorded here, not treated as an error.
        line = QStringLiteral("stale_tun_cleanup exit=") + QString::number(result.exitCode);
    } catch (const std::exception& error) {
        line = QStringLiteral("stale_tun_cleanup_error=") + RuntimeSessionLog::safeError(error);
    }
    if (log)
        log(line);
}

} // namespace tavrin
