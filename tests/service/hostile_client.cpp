// A local program that is not the application, for the service's tests:
//   write-fd FD TEXT   writes TEXT on the inherited descriptor FD (a socket the application connected),
//                      then reads and prints what comes back until the peer closes
//   send-and-end SOCKET TEXT  connects and sends TEXT, then ends; a child of its own keeps the socket,
//                      prints what comes back until the peer closes, and ends
//   deny-loop SOCKET   connects, reads until closed, and again, until killed
//   silent SOCKET N    opens N connections that send nothing and never close first; prints "connected"
//                      once all are open, then "denied <count>" for those whose only reply was
//                      "ERR denied" before the service closed them

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

int connectTo(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the peer sends until it closes, within limitMs.
std::string readAll(int fd, int limitMs) {
    std::string text;
    char buffer[256];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, limitMs) <= 0)
            return text + "<timeout>";
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return text;
        text.append(buffer, std::size_t(n));
    }
}

void drain(int fd, bool print) {
    char buffer[4096];
    for (;;) {
        const auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        if (print)
            std::fwrite(buffer, 1, std::size_t(n), stdout);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "write-fd") {
        const int fd = std::atoi(argv[2]);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        const std::string text = argv[3];
        if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
            return 1;
        drain(fd, true);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "send-and-end") {
        const int fd = connectTo(argv[2]);
        const std::string text = argv[3];
        if (fd < 0 || ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
            return 1;
        const pid_t reader = ::fork();
        if (reader == 0) {
            drain(fd, true);
            std::fflush(stdout);
            ::_exit(0);
        }
        return reader > 0 ? 0 : 1;
    }
    if (argc == 3 && std::string(argv[1]) == "deny-loop") {
        for (;;) {
            const int fd = connectTo(argv[2]);
            if (fd >= 0) {
                drain(fd, false);
                ::close(fd);
            }
        }
    }
    if (argc == 4 && std::string(argv[1]) == "silent") {
        std::vector<int> fds;
        for (int i = 0; i < std::atoi(argv[3]); ++i)
            fds.push_back(connectTo(argv[2]));
        std::printf("connected\n");
        std::fflush(stdout);
        int denied = 0;
        for (int fd : fds) {
            if (fd >= 0 && readAll(fd, 10000) == "ERR denied\n")
                ++denied;
        }
        std::printf("denied %d\n", denied);
        return 0;
    }
    return 2;
}
