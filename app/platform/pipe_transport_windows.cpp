// The service's named pipe, over the Qt-free Windows layer's pipe client (which checks the server and
// bounds every read).

#include "platform/pipe_transport.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

#include "platform/win32/win32_pipe_client.h"
#include "service_pipe/service_pipe.h"

#include <QCoreApplication>
#include <QDir>

#include <string>
#include <thread>

namespace tavrin {

namespace {

using namespace std::chrono;

const std::wstring kPipeName = pipe::widen(pipe::kPipeName);

class NamedPipeConnection final : public PipeConnection {
public:
    explicit NamedPipeConnection(std::unique_ptr<win32::PipeClientConnection> pipe)
        : _pipe(std::move(pipe)) {}

    bool write(const QByteArray& data) override {
        return _pipe->write(data.constData(), std::size_t(data.size()), seconds(10));
    }

    QByteArray readOnce(qsizetype maxBytes, milliseconds limit) override {
        const auto bytes = _pipe->readOnce(std::size_t(maxBytes), limit);
        return QByteArray(bytes.data(), qsizetype(bytes.size()));
    }

private:
    std::unique_ptr<win32::PipeClientConnection> _pipe;
};

// The server must be the service program installed beside the application, running in session 0
// (win32_pipe_server_check.h). Its path is taken once, on the thread that makes the transport: the exit's
// STOP opens the pipe on a worker that may outlive the application object, which then knows no folder any
// more.
class NamedPipeTransport final : public PipeTransport {
public:
    explicit NamedPipeTransport(std::wstring serverProgram) : _serverProgram(std::move(serverProgram)) {}

    OpenResult open() override {
        auto opened = win32::openPipe(kPipeName, {_serverProgram});
        switch (opened.error) {
        case win32::PipeOpenError::None:
            return {std::make_unique<NamedPipeConnection>(std::move(opened.connection)), OpenError::None};
        case win32::PipeOpenError::Busy:
            return {nullptr, OpenError::Busy};
        case win32::PipeOpenError::NotFound:
            return {nullptr, OpenError::NotFound};
        case win32::PipeOpenError::Other:
            break;
        }
        return {nullptr, OpenError::Other};
    }

    void waitAvailable(milliseconds limit) override { win32::waitForPipe(kPipeName, limit); }
    void pause(milliseconds duration) override { std::this_thread::sleep_for(duration); }
    std::shared_ptr<PipeTransport> clone() const override {
        return std::make_shared<NamedPipeTransport>(_serverProgram);
    }

private:
    std::wstring _serverProgram;
};

} // namespace

QString serviceProgramPath() {
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                                    QString::fromLatin1(pipe::kServiceProgram) + QStringLiteral(".exe"));
}

std::shared_ptr<PipeTransport> makeServicePipeTransport() {
    return std::make_shared<NamedPipeTransport>(serviceProgramPath().toStdWString());
}

std::shared_ptr<PipeTransport> makeLocalSocketTransport(const QString&) {
    return nullptr;
}

} // namespace tavrin

#endif
