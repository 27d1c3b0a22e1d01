#include "services/runtime/windows_service_client.h"

#include <QStringDecoder>

namespace tavrin {

namespace {

using namespace std::chrono_literals;

constexpr qsizetype kReplyBytes = 4096;
constexpr int kAbsentAllowance = 3;
constexpr auto kBusyWait = 1000ms;
constexpr auto kAbsentPause = 50ms;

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
    return _send(QStringLiteral("PING")) == QStringLiteral("PONG");
}

bool WindowsServiceClient::isCoreRunning() {
    return _send(QStringLiteral("STATUS")) == QStringLiteral("RUNNING");
}

bool WindowsServiceClient::startCore(const QString& configJson) {
    const auto payload = QString::fromLatin1(configJson.toUtf8().toBase64());
    return _send(QStringLiteral("START ") + payload) == QStringLiteral("OK");
}

bool WindowsServiceClient::stopCore(int busyRetries) {
    return _send(QStringLiteral("STOP"), busyRetries) == QStringLiteral("OK");
}

bool WindowsServiceClient::stopCoreDetached() {
    WindowsServiceClient client;
    return client.stopCore(2);
}

} // namespace tavrin
