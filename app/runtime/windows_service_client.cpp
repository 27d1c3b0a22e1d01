/*
 * Exchanges commands with the core service over its pipe and installs the service when it does not
 * answer. Commands go through pipeExchange, which blocks; the coroutine methods hand it to the
 * worker by way of call, while _send and stopCoreDetached run it on the calling thread.
 * ensureInstalled lets concurrent callers wait on one InstallFlight, and _install does the work:
 * ping, elevated start, then polling. The flight is held in a global without a lock, so
 * ensureInstalled must be called on the event loop's thread.
 */
#include "runtime/windows_service_client.h"

#include "base/async.h"
#include "platform/command_runner.h"
#include "platform/powershell_scripts.h"
#include "platform/system_programs.h"
#include "service_pipe/service_pipe.h"

#include <QFileInfo>
#include <QStringDecoder>

#include <coroutine>
#include <vector>

namespace tavrin {

namespace {

using namespace std::chrono_literals;

constexpr qsizetype kReplyBytes = 4096;
// Opens that may find no pipe before the next such result ends the exchange. With 50 ms after
// each, a missing service costs about 150 ms when enough attempts are allowed.
constexpr int kAbsentAllowance = 3;
constexpr auto kBusyWait = 1000ms;
constexpr auto kAbsentPause = 50ms;
constexpr int kInstallPolls = 25;
constexpr auto kInstallPollInterval = 300ms;

QString word(std::string_view pipeWord) {
    return QString::fromLatin1(pipeWord);
}

// The install in flight, shared by every client on the event loop's thread.
struct InstallFlight {
    bool done = false;
    bool result = false;
    // Handles of suspended callers, not owned by the flight; the finished install resumes each
    // once.
    std::vector<std::coroutine_handle<>> waiters;
};
std::shared_ptr<InstallFlight> g_installInFlight;

struct InstallFlightAwaiter {
    // Keeps the flight alive for await_resume, since the global pointer is cleared before the
    // waiters run.
    std::shared_ptr<InstallFlight> flight;
    // A caller that suspended on a finished flight would join a list that is no longer drained,
    // and would never wake.
    bool await_ready() const noexcept { return flight->done; }
    void await_suspend(std::coroutine_handle<> waiter) { flight->waiters.push_back(waiter); }
    bool await_resume() const noexcept { return flight->result; }
};

std::optional<QString> strictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() returns a lazy object, and the conversion to QString is what runs the decoder. Held
    // in an auto variable, it would leave hasError() to be asked before any byte was decoded.
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// Only the opening is retried. The command is written once, so an empty result does not prove that
// the service did not carry it out.
std::optional<QString> pipeExchange(PipeTransport* transport, const QString& command, int busyRetries,
                                    const std::atomic<bool>* abandon = nullptr) {
    if (!transport)
        return std::nullopt;
    int absentAllowance = kAbsentAllowance;
    std::unique_ptr<PipeConnection> connection;
    // Every failed open uses up an attempt, whether the pipe was busy or absent.
    for (int attempt = 0; attempt < busyRetries && !connection; ++attempt) {
        // Tested only between attempts: a busy wait in progress runs out first, and an exchange
        // that has its connection goes on to the end.
        if (abandon && abandon->load())
            return std::nullopt;
        auto opened = transport->open();
        switch (opened.error) {
        case PipeTransport::OpenError::None:
            connection = std::move(opened.connection);
            break;
        case PipeTransport::OpenError::Busy:
            transport->waitAvailable(kBusyWait);
            break;
        case PipeTransport::OpenError::NotFound:
            if (absentAllowance == 0)
                return std::nullopt;
            --absentAllowance;
            transport->pause(kAbsentPause);
            break;
        case PipeTransport::OpenError::Other:
            return std::nullopt;
        }
    }
    if (!connection)
        return std::nullopt;
    connection->write(command.toUtf8() + '\n');
    const QByteArray reply = connection->readOnce(kReplyBytes, WindowsServiceClient::kReplyLimit);
    if (reply.isEmpty())
        return std::nullopt;
    const auto text = strictUtf8(reply);
    if (!text)
        return std::nullopt;
    // Trimming drops the line end, so callers can compare the reply with a protocol word exactly.
    return text->trimmed();
}

} // namespace

WindowsServiceClient::WindowsServiceClient(std::shared_ptr<PipeTransport> transport, CommandRunner* runner,
                                           Scheduler& scheduler, QString serviceProgram,
                                           std::shared_ptr<BlockingWorker> worker)
    : _transport(std::move(transport)),
      _worker(worker ? std::move(worker) : std::make_shared<BlockingWorker>()), _runner(runner),
      _scheduler(scheduler), _serviceProgram(std::move(serviceProgram)) {}

std::optional<QString> WindowsServiceClient::_send(const QString& command, int busyRetries) {
    return pipeExchange(_transport.get(), command, busyRetries);
}

QCoro::Task<std::optional<QString>>
WindowsServiceClient::call(std::shared_ptr<BlockingWorker> worker, std::shared_ptr<PipeTransport> transport,
                           QString command, int busyRetries,
                           std::shared_ptr<const std::atomic<bool>> abandon) {
    // The job owns what it uses: the client may be gone before a hanging call ends. Named, as is the
    // task: GCC 12 may destroy a temporary of a co_await's full expression twice.
    std::function<std::optional<QString>()> job = [transport, command, busyRetries, abandon] {
        return pipeExchange(transport.get(), command, busyRetries, abandon.get());
    };
    QCoro::Task<std::optional<QString>> exchange = worker->run(std::move(job));
    co_return co_await std::move(exchange);
}

QCoro::Task<std::optional<QString>> WindowsServiceClient::send(QString command, int busyRetries) {
    return call(_worker, _transport, std::move(command), busyRetries);
}

// The members are read before the first suspension and only the coroutine's own frame after it, so
// the client may be destroyed while the answer is pending.
QCoro::Task<bool> WindowsServiceClient::expect(QString command, QString reply, int busyRetries,
                                               std::shared_ptr<const std::atomic<bool>> abandon) {
    QCoro::Task<std::optional<QString>> answer =
        call(_worker, _transport, std::move(command), busyRetries, std::move(abandon));
    const std::optional<QString> got = co_await std::move(answer);
    // An absent reply equals no word, so an unreachable service and a different answer both give
    // false.
    co_return got == reply;
}

QCoro::Task<bool> WindowsServiceClient::ping() {
    return expect(word(pipe::kPing), word(pipe::kPong), kDefaultBusyRetries);
}

QCoro::Task<bool> WindowsServiceClient::isCoreRunning() {
    return expect(word(pipe::kStatus), word(pipe::kRunning), kDefaultBusyRetries);
}

QCoro::Task<std::optional<QString>>
WindowsServiceClient::startCore(QString configJson, std::shared_ptr<const std::atomic<bool>> abandon) {
    // Base64 keeps line breaks in the JSON out of the command, which a newline ends. Its output is
    // ASCII, so fromLatin1 loses nothing.
    const auto payload = QString::fromLatin1(configJson.toUtf8().toBase64());
    return call(_worker, _transport, word(pipe::kStartPrefix) + payload, kDefaultBusyRetries,
                std::move(abandon));
}

bool WindowsServiceClient::accepted(const std::optional<QString>& reply) {
    return reply == word(pipe::kOk);
}

bool WindowsServiceClient::otherUsersCore(const std::optional<QString>& reply) {
    return reply == word(pipe::kErrOtherUser);
}

bool WindowsServiceClient::stopped(const std::optional<QString>& reply) {
    // Another user's core is no core of ours: there was nothing here to stop.
    return accepted(reply) || otherUsersCore(reply);
}

QCoro::Task<bool> WindowsServiceClient::stopCore(int busyRetries) {
    QCoro::Task<std::optional<QString>> answer = call(_worker, _transport, word(pipe::kStop), busyRetries);
    const std::optional<QString> reply = co_await std::move(answer);
    co_return stopped(reply);
}

bool WindowsServiceClient::stopCoreDetached() const {
    const std::shared_ptr<PipeTransport> own = _transport ? _transport->clone() : nullptr;
    // With two attempts an absent pipe gives up after two 50 ms pauses, before the absent
    // allowance is spent. Without a transport the result is false.
    return stopped(pipeExchange(own.get(), word(pipe::kStop), 2));
}

// Everything the install needs, copied so that it does not depend on the client that started it.
struct WindowsServiceClient::InstallContext {
    std::shared_ptr<BlockingWorker> worker;
    std::shared_ptr<PipeTransport> transport;
    // The runner and the scheduler are borrowed, unlike the shared members above, and must outlive
    // the install, which may itself outlive the client.
    CommandRunner* runner;
    Scheduler* scheduler;
    QString serviceProgram;
    RuntimeLogLine log;
};

QCoro::Task<bool> WindowsServiceClient::ensureInstalled() {
    auto flight = g_installInFlight;
    // Only the caller that finds no flight supplies the program, runner and log; the others, even
    // from another client, share its result.
    if (!flight) {
        flight = std::make_shared<InstallFlight>();
        // Published before the coroutine starts, because a QCoro task runs at once up to its first
        // suspension. Set afterwards, a flight that had already finished would stay registered as
        // the current one.
        g_installInFlight = flight;
        auto context = std::make_shared<InstallContext>(
            InstallContext{_worker, _transport, _runner, &_scheduler, _serviceProgram, _log});
        // The lambda captures nothing: parameters are copied into the coroutine's frame, whereas
        // captures would die with the lambda object at the end of this block.
        auto run = [](std::shared_ptr<InstallFlight> owned,
                      std::shared_ptr<InstallContext> ctx) -> QCoro::Task<void> {
            bool result = false;
            try {
                result = co_await _install(std::move(ctx));
            } catch (...) {
                // A failure becomes a plain false, so that the waiters below are still resumed.
                result = false;
            }
            owned->done = true;
            owned->result = result;
            // Cleared before anyone is resumed: a caller that asks again straight away must start
            // a new install, not join this finished one.
            if (g_installInFlight == owned)
                g_installInFlight.reset();
            for (auto waiter : std::exchange(owned->waiters, {}))
                waiter.resume();
        };
        startDetached(run(flight, std::move(context)), QStringLiteral("service_install"));
    }
    // A named awaiter: GCC 12 may destroy a co_await temporary twice.
    InstallFlightAwaiter awaiter{flight};
    const bool installed = co_await awaiter;
    co_return installed;
}

QCoro::Task<bool> WindowsServiceClient::_install(std::shared_ptr<InstallContext> context) {
    const auto ping = [context]() -> QCoro::Task<std::optional<QString>> {
        return call(context->worker, context->transport, word(pipe::kPing), kDefaultBusyRetries);
    };
    QCoro::Task<std::optional<QString>> first = ping();
    // A service that already answers needs no elevation prompt.
    if (co_await std::move(first) == word(pipe::kPong))
        co_return true;
    if (!QFileInfo(context->serviceProgram).isFile())
        co_return false;
    CommandRunner& runner = context->runner ? *context->runner : commandRunner();
    try {
        const auto script =
            powershell::elevatedStartScript(context->serviceProgram, QStringLiteral("--install"));
        // A nonzero exit code is logged but does not end the install; the polls below decide the
        // result.
        const CommandResult ran = co_await runner.run(powershell::program(), powershell::arguments(script),
                                                      kInstallerLimit, systemProgramEnvironment());
        // The installer refuses a program others could replace; that shows only in its exit code.
        if (ran.exitCode != 0 && context->log)
            context->log(QStringLiteral("service_install_exit=") + QString::number(ran.exitCode));
    } catch (const CommandError& error) {
        // A prompt left open past the limit may still have been approved: look for the service anyway.
        if (error.kind() == CommandError::Kind::FailedToStart)
            co_return false;
    }
    // While the pipe is absent, a round takes 300 ms of sleep and about 150 ms of ping, so 25
    // rounds give up after roughly 11 seconds.
    for (int poll = 0; poll < kInstallPolls; ++poll) {
        co_await context->scheduler->sleep(kInstallPollInterval);
        QCoro::Task<std::optional<QString>> answer = ping();
        if (co_await std::move(answer) == word(pipe::kPong))
            co_return true;
    }
    co_return false;
}

} // namespace tavrin
