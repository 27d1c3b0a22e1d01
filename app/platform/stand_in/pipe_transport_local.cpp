// The stand-in of the service's pipe: a Unix-domain socket. The stand-in service serves one client and
// lets one more wait; a connect beyond that fails at once with EAGAIN ("busy"), and a missing socket or
// one without a listener means the service is not running ("not found").

#include "platform/pipe_transport.h"

#include <QtGlobal>

#ifndef Q_OS_WIN

#include "platform/pipe_server_check.h"

#include "service_pipe/service_pipe.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrin {

namespace {

using namespace std::chrono;

// Owns the descriptor it is given and closes it when destroyed. The descriptor arrives in blocking
// mode, because connectOnce clears O_NONBLOCK once it has connected.
class SocketConnection final : public PipeConnection {
public:
    explicit SocketConnection(int fd) : _fd(fd) {}
    ~SocketConnection() override { ::close(_fd); }

    // Loops because send may take just part of the data; the pointer and the rest move on by what
    // was taken. MSG_NOSIGNAL turns a closed peer into an error return; without it the SIGPIPE
    // would end the process by default. Empty data returns true without a send.
    bool write(const QByteArray& data) override {
        const char* p = data.constData();
        qsizetype left = data.size();
        while (left > 0) {
            const auto n = ::send(_fd, p, std::size_t(left), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            p += n;
            left -= n;
        }
        return true;
    }

    QByteArray readOnce(qsizetype maxBytes, milliseconds limit) override {
        // Fixed before the loop, so a poll or recv restarted after a signal uses up the same limit
        // instead of starting a new one.
        const auto deadline = steady_clock::now() + limit;
        pollfd fd{_fd, POLLIN, 0};
        for (;;) {
            const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
            // The clamp to 0 matters: once the deadline has passed, left is negative, and poll
            // takes a negative timeout as waiting without end. With 0 it just looks at what has
            // arrived.
            const int ready = ::poll(&fd, 1, int(std::max<long long>(left, 0)));
            if (ready < 0 && errno == EINTR)
                continue;
            if (ready <= 0)
                return {};
            QByteArray buffer(maxBytes, Qt::Uninitialized);
            const auto n = ::recv(_fd, buffer.data(), std::size_t(maxBytes), 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return {};
            buffer.truncate(n);
            return buffer;
        }
    }

private:
    int _fd;
};

class LocalSocketTransport final : public PipeTransport {
public:
    explicit LocalSocketTransport(QString path) : _path(QFile::encodeName(path)) {}
    ~LocalSocketTransport() override {
        if (_ready >= 0)
            ::close(_ready);
    }

    OpenResult open() override {
        // Takes over a connection that waitAvailable kept, leaving -1 so that the descriptor has
        // one owner; it passes the same server check as a new one.
        int fd = std::exchange(_ready, -1);
        if (fd < 0) {
            const auto attempt = connectOnce();
            if (attempt.error != OpenError::None)
                return {nullptr, attempt.error};
            fd = attempt.fd;
        }
        if (!socketServerIsService(fd)) {
            ::close(fd);
            return {nullptr, OpenError::Other};
        }
        return {std::make_unique<SocketConnection>(fd), OpenError::None};
    }

    void waitAvailable(milliseconds limit) override {
        // A named pipe's wait: back as soon as the pipe takes a client (that connection is kept for the
        // next open), or at once when there is no pipe at all.
        const auto deadline = steady_clock::now() + limit;
        // The test comes last, so even a limit of 0 makes one attempt.
        do {
            const auto attempt = connectOnce();
            if (attempt.error == OpenError::None) {
                _ready = attempt.fd;
                return;
            }
            // Only a full queue is worth waiting for; after another outcome open connects again
            // and reports it.
            if (attempt.error != OpenError::Busy)
                return;
            std::this_thread::sleep_for(milliseconds(10));
        } while (steady_clock::now() < deadline);
    }

    void pause(milliseconds duration) override { std::this_thread::sleep_for(duration); }
    // Passes on the path alone, so a kept connection stays with this object.
    std::shared_ptr<PipeTransport> clone() const override {
        return std::make_shared<LocalSocketTransport>(QFile::decodeName(_path));
    }

private:
    struct Attempt {
        int fd = -1;
        OpenError error = OpenError::Other;
    };

    Attempt connectOnce() const {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // A path as long as sun_path is refused too, since its terminating zero would not fit;
        // address starts zeroed, which supplies that zero for shorter ones. Linux has 108 bytes
        // there, so 107 is the longest path taken.
        if (std::size_t(_path.size()) >= sizeof address.sun_path)
            return {};
        std::memcpy(address.sun_path, _path.constData(), std::size_t(_path.size()));
        // Non-blocking, so that a full queue answers at once instead of holding the caller.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return {};
        // A connected socket goes back to blocking mode, so that a send to a full buffer waits
        // instead of failing with EAGAIN, which write would report as a failure.
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return {fd, OpenError::None};
        }
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        switch (error) {
        case ENOENT:
        case ECONNREFUSED:
            return {-1, OpenError::NotFound};
        case EAGAIN:
            return {-1, OpenError::Busy};
        default:
            return {};
        }
    }

    QByteArray _path;
    int _ready = -1;
};

} // namespace

QString serviceProgramPath() {
    return QDir::toNativeSeparators(QCoreApplication::applicationDirPath() + QLatin1Char('/') +
                                    QString::fromLatin1(pipe::kServiceProgram));
}

std::shared_ptr<PipeTransport> makeLocalSocketTransport(const QString& path) {
    return std::make_shared<LocalSocketTransport>(path);
}

std::shared_ptr<PipeTransport> makeServicePipeTransport() {
    QString runDir = qEnvironmentVariable(std::string(pipe::kRunFolderVariable).c_str());
    if (runDir.isEmpty())
        runDir = QString::fromLatin1(pipe::kRunFolder);
    return makeLocalSocketTransport(runDir + QLatin1Char('/') + QString::fromLatin1(pipe::kSocketFileName));
}

} // namespace tavrin

#endif
