/*
 * Talks to the Windows core service over a pipe and installs that service when it does not answer.
 * The commands go through _send, which opens a connection, writes one line and reads one reply;
 * its callers compare that reply with the one word that means success. ensureInstalled joins
 * concurrent callers on the flight in g_installInFlight, while _install pings, runs the elevated
 * installer and pings again until the service answers. The flight has no lock, so its users must
 * stay on one thread.
 */
#include "services/runtime/windows_service_client.h"

#include "core/async.h"
#include "platform/command_runner.h"
#include "platform/powershell_scripts.h"

#include <QFileInfo>
#include <QStringDecoder>

#include <coroutine>
#include <vector>

namespace tavrin {

namespace {

using namespace std::chrono_literals;

constexpr qsizetype kReplyBytes = 4096;
constexpr int kAbsentAllowance = 3;
constexpr auto kBusyWait = 1000ms;
constexpr auto kAbsentPause = 50ms;
constexpr int kInstallPolls = 25;
constexpr auto kInstallPollInterval = 300ms;

// The install in flight, shared by every client on the event loop's thread.
struct InstallFlight {
    bool done = false;
    bool result = false;
    std::vector<std::coroutine_handle<>> waiters;
};
std::shared_ptr<InstallFlight> g_installInFlight;

struct InstallFlightAwaiter {
    std::shared_ptr<InstallFlight> flight;
    // The install can finish before its caller gets to await it. Suspending then would hang,
    // because the waiters have already been resumed.
    bool await_ready() const noexcept { return flight->done; }
    void await_suspend(std::coroutine_handle<> waiter) { flight->waiters.push_back(waiter); }
    bool await_resume() const noexcept { return flight->result; }
};

// Malformed UTF-8 yields none, so a garbled reply counts as a failed command instead of being
// compared with replacement characters in it.
std::optional<QString> strictUtf8(const QByteArray& bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

} // namespace

WindowsServiceClient::WindowsServiceClient(std::shared_ptr<PipeTransport> transport, CommandRunner* runner,
                                           Scheduler& scheduler, QString serviceProgram)
    : _transport(std::move(transport)), _runner(runner), _scheduler(scheduler),
      _serviceProgram(std::move(serviceProgram)) {}

// busyRetries counts every attempt to open the pipe, whether it was busy or absent, so with 0
// nothing is opened and the result is none.
std::optional<QString> WindowsServiceClient::_send(const QString& command, int busyRetries) {
    if (!_transport)
        return std::nullopt;
    int absentAllowance = kAbsentAllowance;
    std::unique_ptr<PipeConnection> connection;
    for (int attempt = 0; attempt < busyRetries && !connection; ++attempt) {
        auto opened = _transport->open();
        switch (opened.error) {
        case PipeTransport::OpenError::None:
            connection = std::move(opened.connection);
            break;
        case PipeTransport::OpenError::Busy:
            _transport->waitAvailable(kBusyWait);
            break;
        case PipeTransport::OpenError::NotFound:
            // The first three NotFound results each cost a 50 ms pause and the fourth gives up.
            // With busyRetries at 2 the attempts run out before this allowance does.
            if (absentAllowance == 0)
                return std::nullopt;
            --absentAllowance;
            _transport->pause(kAbsentPause);
            break;
        case PipeTransport::OpenError::Other:
            return std::nullopt;
        }
    }
    if (!connection)
        return std::nullopt;
    connection->write(command.toUtf8() + '\n');
    const QByteArray reply = connection->readOnce(kReplyBytes, kReplyLimit);
    if (reply.isEmpty())
        return std::nullopt;
    const auto text = strictUtf8(reply);
    if (!text)
        return std::nullopt;
    return text->trimmed();
}

bool WindowsServiceClient::ping() {
    // An empty optional never equals a string, so an unreachable service and an unexpected reply
    // both read as false, here and in the commands below.
    return _send(QStringLiteral("PING")) == QStringLiteral("PONG");
}

bool WindowsServiceClient::isCoreRunning() {
    return _send(QStringLiteral("STATUS")) == QStringLiteral("RUNNING");
}

bool WindowsServiceClient::startCore(const QString& configJson) {
    // Base64 keeps the JSON on one line: a raw line break inside it would end the command early,
    // because _send marks the end with '\n'.
    const auto payload = QString::fromLatin1(configJson.toUtf8().toBase64());
    return _send(QStringLiteral("START ") + payload) == QStringLiteral("OK");
}

bool WindowsServiceClient::stopCore(int busyRetries) {
    return _send(QStringLiteral("STOP"), busyRetries) == QStringLiteral("OK");
}

bool WindowsServiceClient::stopCoreDetached() const {
    WindowsServiceClient client(_transport, _runner, _scheduler, _serviceProgram);
    return client.stopCore(2);
}

// Everything the install needs, copied so that it does not depend on the client that started it.
struct WindowsServiceClient::InstallContext {
    std::shared_ptr<PipeTransport> transport;
    CommandRunner* runner;
    Scheduler* scheduler;
    QString serviceProgram;
};

QCoro::Task<bool> WindowsServiceClient::ensureInstalled() {
    auto flight = g_installInFlight;
    if (!flight) {
        flight = std::make_shared<InstallFlight>();
        g_installInFlight = flight;
        auto context = std::make_shared<InstallContext>(
            InstallContext{_transport, _runner, &_scheduler, _serviceProgram});
        // The lambda captures nothing on purpose: captures would live in the closure, which is
        // destroyed at the end of this block, while parameters are kept in the coroutine's own
        // frame.
        auto run = [](std::shared_ptr<InstallFlight> owned,
                      std::shared_ptr<InstallContext> ctx) -> QCoro::Task<void> {
            bool result = false;
            try {
                result = co_await _install(std::move(ctx));
            } catch (...) {
                // A failure becomes false here, since an exception that escaped would skip the
                // code below and leave the waiters suspended for good.
                result = false;
            }
            owned->done = true;
            owned->result = result;
            // Cleared before the waiters resume, so one that calls ensureInstalled again at once
            // starts a new flight instead of joining this finished one.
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
    WindowsServiceClient client(context->transport, context->runner, *context->scheduler,
                                context->serviceProgram);
    // A service that already answers needs no elevation prompt.
    if (client.ping())
        co_return true;
    if (!QFileInfo(context->serviceProgram).isFile())
        co_return false;
    CommandRunner& runner = context->runner ? *context->runner : commandRunner();
    try {
        const auto script =
            powershell::elevatedStartScript(context->serviceProgram, QStringLiteral("--install"));
        co_await runner.run(QString::fromLatin1(powershell::kProgram), powershell::arguments(script),
                            kInstallerLimit);
    } catch (const CommandError& error) {
        // A prompt left open past the limit may still have been approved: look for the service anyway.
        if (error.kind() == CommandError::Kind::FailedToStart)
            co_return false;
    }
    // 25 pauses of 300 ms give the service 7.5 seconds to come up, plus whatever the pings
    // themselves take.
    for (int poll = 0; poll < kInstallPolls; ++poll) {
        co_await context->scheduler->sleep(kInstallPollInterval);
        if (client.ping())
            co_return true;
    }
    co_return false;
}

} // namespace tavrin
