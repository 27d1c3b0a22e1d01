// The application's end of the service's socket, for the runs of another user: the service's tests copy
// it where that user can reach it and admit the copy as the application.
//   [as UID] exchange SOCKET TEXT   sends TEXT, prints the replies until the service closes
//   [as UID] hold SOCKET TEXT       the same, then stays until its standard input closes
//   hand UID SOCKET TEXT            connects, then a child of its own, run as UID, sends TEXT on that
//                                   socket and prints what comes back

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool becomeUser(const char* uid) {
    const auto id = uid_t(std::strtoul(uid, nullptr, 10));
    return ::setgroups(0, nullptr) == 0 && ::setgid(gid_t(id)) == 0 && ::setuid(id) == 0;
}

int connectTo(const char* path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return fd;
}

// Sends text, ends the sending side and prints every reply until the service closes.
int exchange(int fd, const std::string& text) {
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != ssize_t(text.size()))
        return 1;
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
        std::fwrite(buffer, 1, std::size_t(n), stdout);
    std::fflush(stdout);
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    int at = 1;
    if (argc > 2 && std::string(argv[1]) == "as") {
        if (!becomeUser(argv[2]))
            return 3;
        at = 3;
    }
    if (argc - at != 4 && argc - at != 3)
        return 2;
    const std::string mode = argv[at];
    if (mode == "hand" && argc - at == 4) {
        const int fd = connectTo(argv[at + 2]);
        if (fd < 0)
            return 1;
        const pid_t child = ::fork();
        if (child == 0)
            ::_exit(becomeUser(argv[at + 1]) ? exchange(fd, argv[at + 3]) : 3);
        ::close(fd);
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    if (argc - at != 3 || (mode != "exchange" && mode != "hold"))
        return 2;
    const int fd = connectTo(argv[at + 1]);
    if (fd < 0 || exchange(fd, argv[at + 2]) != 0)
        return 1;
    if (mode == "hold") {
        char byte;
        while (::read(0, &byte, 1) > 0) {
        }
    }
    return 0;
}
