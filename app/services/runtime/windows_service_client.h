#pragma once

// The application's side of the core service's pipe protocol: one command per connection, one reply
// line, and the on-demand install of the service through an elevated start of its program.
//
// Pipe calls block the calling thread (the event loop, or the exit path's worker) while they run: up
// to about ten seconds when the pipe stays busy, and at most ten seconds waiting for a reply.

#include "core/clock.h"
#include "platform/pipe_transport.h"

#include <QCoro/QCoroTask>
#include <QString>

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
    // installer and pace its polls; serviceProgram: the service program to install.
    explicit WindowsServiceClient(std::shared_ptr<PipeTransport> transport = makeServicePipeTransport(),
                                  CommandRunner* runner = nullptr, Scheduler& scheduler = systemScheduler(),
                                  QString serviceProgram = serviceProgramPath());

    // Sends command and yields the trimmed reply, or none when the service could not be reached or did
    // not answer.
    std::optional<QString> _send(const QString& command, int busyRetries = kDefaultBusyRetries);

    bool ping();
    bool isCoreRunning();
    bool startCore(const QString& configJson);
    bool stopCore(int busyRetries = kDefaultBusyRetries);
    // The exit path's stop, meant for a worker thread: its own client on the same pipe, two attempts.
    bool stopCoreDetached() const;

    // True once the service answers. Concurrent callers share one install and one elevation prompt;
    // a call after it has finished checks again from the start.
    QCoro::Task<bool> ensureInstalled();

    // How long the elevated installer may take, the user's approval of the prompt included.
    static constexpr std::chrono::minutes kInstallerLimit{5};

private:
    struct InstallContext;
    static QCoro::Task<bool> _install(std::shared_ptr<InstallContext> context);

    std::shared_ptr<PipeTransport> _transport;
    CommandRunner* _runner;
    Scheduler& _scheduler;
    QString _serviceProgram;
};

} // namespace tavrin
