// A local program that is not the application, for the service's tests:
//   write-fd FD TEXT   writes TEXT on the inherited descriptor FD (a socket the application connected),
//                      then reads and prints what comes back until the peer closes
//   deny-loop SOCKET   connects, reads until closed, and again, until killed

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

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
    if (argc == 3 && std::string(argv[1]) == "deny-loop") {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, argv[2], sizeof address.sun_path - 1);
        for (;;) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                drain(fd, false);
            ::close(fd);
        }
    }
    return 2;
}
