#pragma once

// The application's side of the core service's pipe protocol: one command per connection, one reply
// line, and the on-demand install of the service through an elevated start of its program.
//
// A pipe exchange blocks for up to about ten seconds when the pipe stays busy and at most ten more
// waiting for a reply, so the client's calls run on a worker of its own, one at a time and in the
// order made, and the event loop awaits them. Only the exit path's STOP runs elsewhere: on a thread
// of the exit's own, with a transport of its own.

#include "base/blocking_worker.h"
#include "base/clock.h"
#include "platform/pipe_transport.h"
#include "runtime/runtime_log_line.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace tavrin {

class CommandRunner;

class WindowsServiceClient {
public:
    static constexpr int kDefaultBusyRetries = 10;
    static constexpr std::chrono::milliseconds kReplyLimit{10000};

    // transport: the service's pipe; runner (the process-wide one when null) and scheduler start the
    // installer and pace its polls; serviceProgram: the service program to install; worker: where the
    // calls run (a thread of the client's own when null).
    explicit WindowsServiceClient(std::shared_ptr<PipeTransport> transport = makeServicePipeTransport(),
                                  CommandRunner* runner = nullptr, Scheduler& scheduler = systemScheduler(),
                                  QString serviceProgram = serviceProgramPath(),
                                  std::shared_ptr<BlockingWorker> worker = nullptr);

    // Sends command and yields the trimmed reply, or none when the service could not be reached or did
    // not answer. Blocking, on the calling thread; the operations below run it on the client's worker.
    std::optional<QString> _send(const QString& command, int busyRetries = kDefaultBusyRetries);

    // On the client's worker, after every call made before; the reply as _send gives it.
    QCoro::Task<std::optional<QString>> send(QString command, int busyRetries = kDefaultBusyRetries);
    QCoro::Task<bool> ping();
    QCoro::Task<bool> isCoreRunning();
    // Once abandon is set (the application's exit has begun), the exchange opens no new connection:
    // it is checked before every attempt, the busy retries included.
    // The service's reply to START ("OK" once the core runs), or none as _send gives it.
    QCoro::Task<std::optional<QString>> startCore(QString configJson,
                                                  std::shared_ptr<const std::atomic<bool>> abandon = {});
    // START's reply: the core runs; the refusal because another user's core runs.
    static bool accepted(const std::optional<QString>& reply);
    static bool otherUsersCore(const std::optional<QString>& reply);
    // True when no core of ours runs under the service any more: "OK", or another user's core runs.
    QCoro::Task<bool> stopCore(int busyRetries = kDefaultBusyRetries);
    // The exit path's stop, blocking, for a thread of the exit's own: a transport of its own on the
    // same pipe, so a call that hangs on the worker does not hold it; two attempts.
    bool stopCoreDetached() const;

    // Where an install that did not answer 0 is noted ("service_install_exit=<code>").
    void setLog(RuntimeLogLine log) { _log = std::move(log); }

    // True once the service answers. Concurrent callers share one install and one elevation prompt;
    // a call after it has finished checks again from the start.
    QCoro::Task<bool> ensureInstalled();

    // How long the elevated installer may take, the user's approval of the prompt included.
    static constexpr std::chrono::minutes kInstallerLimit{5};

private:
    struct InstallContext;
    static bool stopped(const std::optional<QString>& reply);
    static QCoro::Task<bool> _install(std::shared_ptr<InstallContext> context);
    QCoro::Task<bool> expect(QString command, QString reply, int busyRetries,
                             std::shared_ptr<const std::atomic<bool>> abandon = {});
    static QCoro::Task<std::optional<QString>> call(std::shared_ptr<BlockingWorker> worker,
                                                    std::shared_ptr<PipeTransport> transport, QString command,
                                                    int busyRetries,
                                                    std::shared_ptr<const std::atomic<bool>> abandon = {});

    std::shared_ptr<PipeTransport> _transport;
    std::shared_ptr<BlockingWorker> _worker;
    CommandRunner* _runner;
    Scheduler& _scheduler;
    QString _serviceProgram;
    RuntimeLogLine _log;
};

} // namespace tavrin
