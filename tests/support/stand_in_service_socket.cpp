/*
 * Listens on a local socket, with one thread accepting connections and a further thread for each
 * of them. A served thread reads one line, records its first word and answers it through the given
 * function. The mutex guards the open descriptors and the commands, while the call counters are
 * atomic. Destruction wakes the blocked threads by shutting their sockets down, then joins them.
 */
#include "support/stand_in_service_socket.h"

#include <QFile>

#include <algorithm>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tavrin::testing {

StandInServiceSocket::StandInServiceSocket(const QString& path, std::chrono::milliseconds delay,
                                           Replies replies)
    : _delay(delay), _replies(std::move(replies)) {
    _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    // Strictly shorter, to leave room for the closing zero. A longer path, or one that already
    // exists and so fails to bind, leaves listening() false.
    if (std::size_t(name.size()) < sizeof address.sun_path) {
        std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
        _listening = ::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::listen(_listener, 8) == 0;
    }
    // Started in the body, once the members it uses, some declared after it, exist.
    _acceptor = std::thread([this] { acceptLoop(); });
}

StandInServiceSocket::~StandInServiceSocket() {
    _stopping = true;
    ::shutdown(_listener, SHUT_RDWR);
    // Joined first, so that _served can no longer grow while it is walked below.
    _acceptor.join();
    {
        // Released before the joins, since serve() needs the mutex to finish. Descriptors are only
        // shut down here; their own threads close them.
        std::lock_guard lock(_mutex);
        for (int fd : _open)
            ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& thread : _served)
        thread.join();
    ::close(_listener);
}

QStringList StandInServiceSocket::commands() {
    std::lock_guard lock(_mutex);
    return _commands;
}

void StandInServiceSocket::acceptLoop() {
    for (;;) {
        const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0 || _stopping) {
            if (fd >= 0)
                ::close(fd);
            return;
        }
        std::lock_guard lock(_mutex);
        _open.push_back(fd);
        _served.emplace_back([this, fd] { serve(fd); });
    }
}

void StandInServiceSocket::serve(int fd) {
    const int now = ++_atOnce;
    // Raises the maximum without a lock: with now 3 and a stored 2 it writes 3, but if another
    // thread stores 4 first, seen becomes 4 and the loop ends.
    for (int seen = _mostAtOnce; now > seen && !_mostAtOnce.compare_exchange_weak(seen, now);) {
    }
    QByteArray line;
    char c = 0;
    while (::recv(fd, &c, 1, 0) == 1 && c != '\n')
        line += c;
    const QString command = QString::fromUtf8(line);
    {
        std::lock_guard lock(_mutex);
        _commands << command.section(QLatin1Char(' '), 0, 0);
    }
    // Called outside the lock on the connection's thread, so the function must bear calls at the
    // same time.
    const std::optional<QByteArray> reply = _replies(command);
    if (!reply) {
        while (::recv(fd, &c, 1, 0) > 0) { // until the client or the server goes
        }
        --_atOnce;
    } else {
        std::this_thread::sleep_for(_delay);
        // The call ends as its reply goes: the client may start the next one the moment the reply
        // arrives, before this thread runs again.
        --_atOnce;
        ::send(fd, reply->constData(), std::size_t(reply->size()), MSG_NOSIGNAL);
    }
    // Erased and closed under one lock, or the destructor could shut down a descriptor number
    // already reused.
    std::lock_guard lock(_mutex);
    std::erase(_open, fd);
    ::close(fd);
}

} // namespace tavrin::testing
