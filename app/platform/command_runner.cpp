/*
 * Runs a program as a child process and suspends the calling coroutine until that process has
 * ended. The process signals and the time limit record what happened in one shared ProcessWatch,
 * where the awaiter also leaves the coroutine's handle. The first signal that ends the run resumes
 * it, and run then turns the record into a CommandError or a CommandResult. Callers reach a runner
 * through commandRunner, which prefers the one set by setCommandRunner.
 */
#include "platform/command_runner.h"

#ifndef Q_OS_WIN
#include "platform/stand_in/windows_command_emulator.h"
#endif

#include <QPointer>
#include <QProcess>

#include <coroutine>
#include <memory>
#include <utility>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

namespace tavrin {

namespace {

struct ProcessWatch {
    bool finished = false;
    bool failedToStart = false;
    bool timedOut = false;
    QString failure;
    std::coroutine_handle<> waiter;

    bool ended() const { return finished || failedToStart; }
    // The handle is taken out before it is resumed, because resuming may run the coroutine to its
    // end; a second wake then finds nothing instead of a dead handle.
    void wake() {
        if (auto handle = std::exchange(waiter, {}))
            handle.resume();
    }
};

struct ProcessEndAwaiter {
    ProcessWatch* watch;
    // A failed start can be reported from within start() itself, before anything waits; the
    // coroutine then goes on without suspending, since no later signal would resume it.
    bool await_ready() const noexcept { return watch->ended(); }
    void await_suspend(std::coroutine_handle<> handle) { watch->waiter = handle; }
    void await_resume() const noexcept {}
};

// The process object may still be inside its own signal emission when the coroutine resumes and ends.
struct DeleteLater {
    void operator()(QObject* object) const { object->deleteLater(); }
};

CommandRunner* g_override = nullptr;

} // namespace

ProcessCommandRunner::ProcessCommandRunner(Scheduler& scheduler) : _scheduler(scheduler) {}

QCoro::Task<CommandResult> ProcessCommandRunner::run(QString program, QStringList arguments, Millis timeLimit,
                                                     QStringList environment) {
    std::unique_ptr<QProcess, DeleteLater> process(new QProcess);
    auto watch = std::make_shared<ProcessWatch>();
    QProcess* raw = process.get();
    QObject::connect(raw, &QProcess::finished, raw, [watch](int, QProcess::ExitStatus) {
        watch->finished = true;
        watch->wake();
    });
    QObject::connect(raw, &QProcess::errorOccurred, raw, [watch, raw](QProcess::ProcessError error) {
        // Only a failed start ends the wait here, because QProcess emits no finished for it; after
        // a crash or a kill finished still comes.
        if (error != QProcess::FailedToStart || watch->ended())
            return;
        watch->failedToStart = true;
        watch->failure = raw->errorString();
        watch->wake();
    });
    raw->setProgram(program);
    raw->setArguments(arguments);
    if (!environment.isEmpty()) {
        QProcessEnvironment own;
        for (const QString& entry : environment) {
            // Splits at the first '=' only: "A=b=c" gives A the value "b=c", and an entry without
            // '=' becomes a name with an empty value.
            const qsizetype equals = entry.indexOf(QLatin1Char('='));
            own.insert(entry.left(equals), equals < 0 ? QString() : entry.mid(equals + 1));
        }
        raw->setProcessEnvironment(own);
    }
    raw->setStandardInputFile(QProcess::nullDevice());
#ifdef Q_OS_LINUX
    // A command never outlives the application that waits for it.
    raw->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    raw->start(QIODevice::ReadOnly);

    const auto timer = _scheduler.singleShot(timeLimit, [watch, guard = QPointer<QProcess>(raw)] {
        if (watch->ended())
            return;
        // Must be set before the kill, since the finished signal that follows resumes run, which
        // then reads it.
        watch->timedOut = true;
        if (guard)
            guard->kill(); // finished follows and resumes the wait
    });
    ProcessEndAwaiter awaiter{watch.get()};
    co_await awaiter;
    _scheduler.cancel(timer);

    if (watch->failedToStart)
        throw CommandError(CommandError::Kind::FailedToStart,
                           QStringLiteral("%1 could not be started: %2").arg(program, watch->failure));
    // Checked before the result is built, as a killed process would otherwise pass for a crashed
    // one.
    if (watch->timedOut)
        throw CommandError(
            CommandError::Kind::TimedOut,
            QStringLiteral("%1 did not end within %2 ms and was killed").arg(program).arg(timeLimit.count()));
    CommandResult result;
    result.crashed = raw->exitStatus() == QProcess::CrashExit;
    result.exitCode = result.crashed ? -1 : raw->exitCode();
    result.standardOutput = raw->readAllStandardOutput();
    result.standardError = raw->readAllStandardError();
#ifdef Q_OS_WIN
    // A console program whose output goes to a pipe writes in the OEM code page.
    result.codePage = oemCodePage();
#endif
    co_return result;
}

CommandRunner& commandRunner() {
    if (g_override)
        return *g_override;
#ifdef Q_OS_WIN
    static ProcessCommandRunner runner;
#else
    static WindowsCommandEmulator runner(WindowsCommandEmulator::defaultStateFile());
#endif
    return runner;
}

void setCommandRunner(CommandRunner* runner) {
    g_override = runner;
}

} // namespace tavrin
