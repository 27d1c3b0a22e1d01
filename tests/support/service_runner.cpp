/*
 * Runs the service as a child process whose run and install folders lie in a temporary folder, and
 * talks to it over its local socket. The constructor fills the environment, which a test may still
 * change until start() hands it over. start() then polls with waitUntilListening(), which uses
 * connect() and a ping, so success means an answer and not just a process. The destructor ends the
 * foreground service and a detached one found through its pid file.
 */
#include "support/service_runner.h"

#include "service_pipe/service_pipe.h"
#include "support/process_state.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::testing {

QByteArray fileSha256(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Lower-case hex; a file that cannot be opened gives an empty result instead of an error.
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256).toHex();
}

// runDir() and installDir() can be used here because _root is declared before _env and _process.
// For the same reason the process object goes before the folder is removed.
ServiceRunner::ServiceRunner(const QString& program, const QString& core)
    : _program(program), _env(QProcessEnvironment::systemEnvironment()) {
    _env.insert(QString::fromLatin1(pipe::kRunFolderVariable), runDir());
    _env.insert("TAVRIN_SERVICE_INSTALL_DIR", installDir());
    _env.insert("TAVRIN_SERVICE_CORE_DIR", QFileInfo(core).absolutePath());
    // Taken once, now: a core file changed later no longer matches this digest.
    _env.insert("TAVRIN_SERVICE_CORE_SHA256", QString::fromLatin1(fileSha256(core)));
    _env.insert("TAVRIN_SERVICE_CLIENT_EXE", QCoreApplication::applicationFilePath());
    _process.setProgram(program);
    // The service's error output appears in the test's own, while its standard output stays
    // readable through process().
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

QString ServiceRunner::socketPath() const {
    return runDir() + '/' + QString::fromLatin1(pipe::kSocketFileName);
}

ServiceRunner::~ServiceRunner() {
    if (_process.state() != QProcess::NotRunning)
        stop();
    // A service that --install started detached would outlive the test.
    QFile pid(runDir() + '/' + QString::fromLatin1(pipe::kServiceName) + ".pid");
    if (pid.open(QIODevice::ReadOnly)) {
        const auto daemon = pid.readAll().trimmed().toLongLong();
        if (processAlive(daemon))
            ::kill(pid_t(daemon), SIGKILL);
    }
}

bool ServiceRunner::start() {
    // Copied at this point, so later changes to environment() reach the service with the next
    // start().
    _process.setProcessEnvironment(_env);
    _process.start();
    if (!_process.waitForStarted(5000))
        return false;
    QDeadlineTimer deadline(5000);
    while (!deadline.hasExpired() && _process.state() == QProcess::Running) {
        // Short rounds let the loop look at the process state in between. A round can outlast its
        // 100 ms, as a ping waits up to 2 s for its answer.
        if (waitUntilListening(std::chrono::milliseconds(100)))
            return true;
    }
    return false;
}

int ServiceRunner::stop() {
    if (_process.state() == QProcess::NotRunning)
        return _process.exitCode();
    ::kill(pid_t(_process.processId()), SIGTERM);
    // Ten seconds for an orderly end, then a forced kill. A service that dies of the signal
    // instead of exiting also gives -1.
    if (!_process.waitForFinished(10000)) {
        _process.kill();
        _process.waitForFinished(2000);
        return -1;
    }
    return _process.exitStatus() == QProcess::NormalExit ? _process.exitCode() : -1;
}

void ServiceRunner::setProgram(const QString& program) {
    // Kept in both places: runProgram() reads _program, start() uses the one in _process. Call it
    // while the service is not running, since QProcess refuses a new program then.
    _program = program;
    _process.setProgram(program);
}

int ServiceRunner::runProgram(const QStringList& arguments) {
    // A process of its own, so the foreground service can keep running meanwhile. It gets the
    // current _env, with changes made since start().
    QProcess program;
    program.setProcessEnvironment(_env);
    program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    program.start(_program, arguments);
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished(2000);
        return -1;
    }
    return program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -1;
}

bool ServiceRunner::connect(QLocalSocket& socket, std::chrono::milliseconds limit) {
    // Between two clients the service has no socket for a moment, as a pipe has no instance.
    QDeadlineTimer deadline(limit);
    for (;;) {
        socket.connectToServer(socketPath());
        if (socket.waitForConnected(int(deadline.remainingTime())))
            return true;
        if (deadline.hasExpired())
            return false;
        // Brings the socket back to unconnected, as connectToServer() needs for another try.
        socket.abort();
        QThread::msleep(5);
    }
}

QByteArray ServiceRunner::exchange(const QByteArray& data, int expectedLines,
                                   std::chrono::milliseconds limit) {
    QLocalSocket socket;
    if (!connect(socket, limit))
        return {};
    socket.write(data);
    socket.waitForBytesWritten(int(limit.count()));
    QByteArray replies;
    // The limit starts afresh here, so connecting, writing and reading together may take up to
    // three times as long.
    QDeadlineTimer deadline(limit);
    while (replies.count('\n') < expectedLines && !deadline.hasExpired()) {
        // A failed wait does not end the loop while bytes are left to read, so replies sent just
        // before a close are kept.
        if (!socket.waitForReadyRead(int(deadline.remainingTime())) && socket.bytesAvailable() == 0)
            break;
        replies += socket.readAll();
    }
    return replies;
}

int ServiceRunner::rawConnect() const {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto path = QFile::encodeName(socketPath());
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    // Non-blocking, so that a full queue answers EAGAIN at once instead of holding the test. The
    // caller owns the returned descriptor and must close it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    // Saved first, because close() may overwrite errno.
    const int error = errno;
    ::close(fd);
    return -error;
}

std::vector<int> ServiceRunner::occupy() {
    std::vector<int> held;
    QDeadlineTimer deadline(5000);
    // The service takes connections off its queue as places free up: busy twice, a moment apart.
    for (int busy = 0; busy < 2 && !deadline.hasExpired();) {
        const int fd = rawConnect();
        if (fd >= 0) {
            held.push_back(fd);
            // A success starts the count again: busy, connected, busy, busy ends only at the last.
            // The caller must close the descriptors to free the service.
            busy = 0;
        } else if (fd == -EAGAIN && ++busy < 2) {
            QThread::msleep(100);
        }
    }
    return held;
}

bool ServiceRunner::waitUntilListening(std::chrono::milliseconds limit) {
    QDeadlineTimer deadline(limit);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        if (connect(socket, std::chrono::milliseconds(100))) {
            socket.write(QByteArrayView(pipe::kPing).toByteArray() + '\n');
            socket.waitForBytesWritten(1000);
            // The kernel can complete a connection before the service takes it from the queue; a
            // reply proves that it is being served.
            if (socket.waitForReadyRead(2000))
                return true;
        }
        QThread::msleep(20);
    }
    return false;
}

} // namespace tavrin::testing
