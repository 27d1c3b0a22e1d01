#pragma once

// The application's own tunnel core: a child process started with "run -c <config>", whose standard
// output and error are read at the same time, line by line, each line masked before it is logged.
// It ends with the application (platform/process_job.h). A stop asks it to end (ProcessJob::requestEnd)
// and kills it when it has not ended within the limit.

#include "base/clock.h"
#include "platform/process_job.h"
#include "runtime/runtime_log_line.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace tavrin {

class CoreProcess {
public:
    static constexpr Millis kTerminateLimit{std::chrono::seconds(3)};

    // lines: every non-empty masked output line; exited: the exit code once the process has ended by
    // itself or been stopped (called once, later than any line).
    CoreProcess(Scheduler& scheduler, std::function<void(const QString&)> lines,
                std::function<void(int exitCode)> exited);
    ~CoreProcess();
    CoreProcess(const CoreProcess&) = delete;
    CoreProcess& operator=(const CoreProcess&) = delete;

    // Starts program with arguments in workingDirectory (no shell) and puts it into job. Throws
    // std::runtime_error when it cannot be started.
    QCoro::Task<void> start(QString program, QStringList arguments, QString workingDirectory,
                            ProcessJob& job);

    qint64 processId() const;
    bool running() const;
    // Asks it to end, then kills it after limit; completes once the process has ended.
    QCoro::Task<void> stop(Millis limit = kTerminateLimit);

    // Splits buffered bytes into complete lines (LF or CRLF), decoding each as UTF-8 with replacement
    // characters for invalid bytes; what follows the last line break stays in buffer.
    static QStringList takeLines(QByteArray& buffer);

private:
    struct State;
    std::shared_ptr<State> _state;
    Scheduler& _scheduler;
};

} // namespace tavrin
