// Termination signals through the self-pipe trick: the handler only writes the signal's number to one
// end of a socket pair (all it may safely do), and a notifier on the other end hands it to the event
// loop, where the preparation runs like any other coroutine.

#include "platform/exit_signals.h"

#include <QtGlobal>

#ifndef Q_OS_WIN

#include "base/async.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <utility>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavrin {

namespace {

int g_writeEnd = -1;

extern "C" void writeSignalByte(int number) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    // A full buffer already holds a request; dropping this one loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(g_writeEnd, &byte, 1);
    errno = saved;
}

QString signalName(int number) {
    switch (number) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    }
    return QStringLiteral("signal_%1").arg(number);
}

bool makeNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

class ExitSignalRelay : public QObject {
public:
    ExitSignalRelay(int readEnd, ExitSignalPreparation prepare)
        : QObject(QCoreApplication::instance()), _readEnd(readEnd), _prepare(std::move(prepare)),
          _notifier(readEnd, QSocketNotifier::Read, this) {
        connect(&_notifier, &QSocketNotifier::activated, this, &ExitSignalRelay::drain);
    }

private:
    void drain() {
        unsigned char bytes[16];
        int first = 0;
        while (::read(_readEnd, bytes, sizeof bytes) > 0) {
            if (first == 0)
                first = bytes[0];
        }
        if (first == 0 || _started)
            return;
        _started = true;
        startDetached(detail::prepareThenQuit(_prepare, signalName(first)), QStringLiteral("exit_signal"));
    }

    int _readEnd;
    ExitSignalPreparation _prepare;
    QSocketNotifier _notifier;
    bool _started = false;
};

} // namespace

bool installExitSignalHandlers(ExitSignalPreparation prepare) {
    if (g_writeEnd >= 0 || !QCoreApplication::instance())
        return false;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0)
        return false;
    if (!makeNonBlocking(ends[0]) || !makeNonBlocking(ends[1])) {
        ::close(ends[0]);
        ::close(ends[1]);
        return false;
    }
    g_writeEnd = ends[1];
    // Parented to the application; the socket pair stays open for the life of the process so that a
    // late signal still has somewhere to write.
    new ExitSignalRelay(ends[0], std::move(prepare));

    struct sigaction action = {};
    action.sa_handler = writeSignalByte;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

} // namespace tavrin

#endif
