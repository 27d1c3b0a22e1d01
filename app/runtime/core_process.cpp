/*
 * Runs one child process and turns its output into text lines. start() connects the QProcess
 * signals to a shared State and waits until the process has started or failed to; from then on the
 * handlers feed each channel's buffer and pass complete lines to the callback. The finished
 * handler drains what is left, marks the state ended, wakes the coroutines waiting in stop() and
 * reports the exit code last. An object serves for one start() only, even when that start fails.
 */
#include "runtime/core_process.h"

#include "base/completion.h"
#include "runtime/runtime_session_log.h"

#include <stdexcept>

namespace tavrin {

// Shared with the process's signal handlers, which may outlive a stop by a turn of the loop.
struct CoreProcess::State {
    std::unique_ptr<QProcess> process;
    QByteArray outBuffer;
    QByteArray errBuffer;
    std::function<void(const QString&)> lines;
    std::function<void(int)> exited;
    bool ended = false;
    std::vector<Completion<bool>> endWaiters;

    void emitLines(QByteArray& buffer, bool flush) {
        QStringList found = takeLines(buffer);
        // At the end of the process the text after the last line break will get no break any more,
        // so it is passed on as a line of its own.
        if (flush && !buffer.isEmpty()) {
            found << QString::fromUtf8(buffer);
            buffer.clear();
        }
        for (const QString& line : found) {
            if (RuntimeSessionLog::sanitize(line).trimmed().isEmpty())
                continue;
            if (lines)
                lines(line);
        }
    }
    // Each channel has its own buffer, so half a line from one is never joined to text from the
    // other.
    void read(QProcess::ProcessChannel channel) {
        QByteArray& buffer = channel == QProcess::StandardOutput ? outBuffer : errBuffer;
        process->setReadChannel(channel);
        buffer += process->readAll();
        emitLines(buffer, false);
    }
};

CoreProcess::CoreProcess(Scheduler& scheduler, std::function<void(const QString&)> lines,
                         std::function<void(int)> exited)
    : _state(std::make_shared<State>()), _scheduler(scheduler) {
    _state->lines = std::move(lines);
    _state->exited = std::move(exited);
}

CoreProcess::~CoreProcess() {
    if (_state->process) {
        _state->process->disconnect();
        if (_state->process->state() != QProcess::NotRunning)
            _state->process->kill();
        // Deleted later: this may run inside one of its signals.
        _state->process.release()->deleteLater();
    }
}

// Only whole lines are decoded, so a multi-byte character split between two reads stays intact.
// For "a\r\nb" the result is "a", from becomes 3 and "b" remains in buffer.
QStringList CoreProcess::takeLines(QByteArray& buffer) {
    QStringList out;
    qsizetype from = 0;
    for (qsizetype at = buffer.indexOf('\n'); at >= 0; at = buffer.indexOf('\n', from)) {
        QByteArray line = buffer.mid(from, at - from);
        if (line.endsWith('\r'))
            line.chop(1);
        out << QString::fromUtf8(line);
        from = at + 1;
    }
    buffer.remove(0, from);
    return out;
}

QCoro::Task<void> CoreProcess::start(QString program, QStringList arguments, QString workingDirectory,
                                     ProcessJob& job) {
    if (_state->process)
        throw std::logic_error("core process already started");
    auto state = _state;
    state->process = std::make_unique<QProcess>();
    QProcess* process = state->process.get();
    process->setProgram(program);
    process->setArguments(arguments);
    process->setWorkingDirectory(workingDirectory);
    process->setProcessChannelMode(QProcess::SeparateChannels);
    // The child finds its input at end of file at once instead of waiting for text nobody sends.
    process->setStandardInputFile(QProcess::nullDevice());
    ProcessJob::prepare(*process);

    Completion<bool> started;
    // State owns the process and the process owns its handlers, so a strong pointer in them would
    // form a cycle and keep all three alive.
    std::weak_ptr<State> weak = state;
    QObject::connect(process, &QProcess::started, process, [started] { started.complete(true); });
    QObject::connect(process, &QProcess::readyReadStandardOutput, process, [weak] {
        if (auto s = weak.lock())
            s->read(QProcess::StandardOutput);
    });
    QObject::connect(process, &QProcess::readyReadStandardError, process, [weak] {
        if (auto s = weak.lock())
            s->read(QProcess::StandardError);
    });
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [weak, started](QProcess::ProcessError error) {
                         // Other errors do not end the state here: a crash is followed by
                         // finished. A failed start never reaches finished, so the waiters are
                         // released here, and exited is not called.
                         if (error == QProcess::FailedToStart) {
                             started.complete(false);
                             if (auto s = weak.lock()) {
                                 s->ended = true;
                                 for (auto& w : std::exchange(s->endWaiters, {}))
                                     w.complete(true);
                             }
                         }
                     });
    QObject::connect(process, &QProcess::finished, process, [weak](int exitCode, QProcess::ExitStatus) {
        auto s = weak.lock();
        if (!s || s->ended)
            return;
        // Output may still be unread when the process ends. It is drained before ended is set and
        // before exited runs, so no line follows the exit code.
        s->read(QProcess::StandardOutput);
        s->read(QProcess::StandardError);
        s->emitLines(s->outBuffer, true);
        s->emitLines(s->errBuffer, true);
        s->ended = true;
        // The list is emptied before anyone resumes, so a resumed coroutine cannot alter the list
        // being walked.
        for (auto& w : std::exchange(s->endWaiters, {}))
            w.complete(true);
        if (s->exited)
            s->exited(exitCode);
    });
    process->start(QIODevice::ReadOnly);
    auto wait = started.wait();
    if (!co_await wait)
        throw std::runtime_error("core process failed to start");
    // Only now is there a process id to hand over.
    job.adopt(process->processId());
}

qint64 CoreProcess::processId() const {
    return _state->process ? _state->process->processId() : 0;
}

// Already true while start() is waiting, before the process is known to have started.
bool CoreProcess::running() const {
    return _state->process && !_state->ended;
}

// Returns at once when nothing was started or the end was already seen. Several calls may wait
// together, each with its own entry in endWaiters and its own timer.
QCoro::Task<void> CoreProcess::stop(Millis limit) {
    auto state = _state;
    if (!state->process || state->ended)
        co_return;
    Completion<bool> ended;
    state->endWaiters.push_back(ended);
    ProcessJob::requestEnd(*state->process);
    // The timer only kills; the finished signal that follows is what completes the wait. Holding
    // state keeps the check valid even if the timer fires late.
    const Scheduler::TimerId timer = _scheduler.singleShot(limit, [state, ended] {
        if (!state->ended && state->process)
            state->process->kill();
    });
    auto wait = ended.wait();
    co_await wait;
    _scheduler.cancel(timer);
}

} // namespace tavrin
