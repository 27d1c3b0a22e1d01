// The service on POSIX: a foreground daemon (SIGTERM is the stop control) serving a Unix-domain socket
// one client at a time, and an install record that --install and --uninstall keep.
//
// Folders, each overridable through the environment so tests can run it unprivileged:
//   TAVRIN_SERVICE_RUN_DIR      socket, pid lock and the private core folder   (/run/tavrin_vpn_service)
//   TAVRIN_SERVICE_INSTALL_DIR  the install record                           (/var/lib/tavrin_vpn_service)
//   TAVRIN_SERVICE_CORE_DIR     the core executable                           (this program's folder)
//   TAVRIN_SERVICE_CORE_SHA256  the core executable's digest                  (the build value)
//   TAVRIN_SERVICE_CLIENT_EXE   the only program that may send commands        (tavrin_vpn beside this one)
//   TAVRIN_SERVICE_READ_TIMEOUT_MS  how long one read may wait                (5000)

#include "config_check.h"
#include "core_digest.h"
#include "names.h"
#include "posix/posix_core_host.h"
#include "session.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>


namespace tavrin::service {
namespace {

constexpr std::string_view kDefaultRunDir = "/run/tavrin_vpn_service";

std::string env(const char* name, std::string fallback) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : std::move(fallback);
}

std::string selfPath() {
    char buffer[4096];
    const auto n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

struct Settings {
    std::string runDir;
    std::string installDir;
    std::string coreDir;
    std::string coreDigest;
    std::string clientExe;
    std::chrono::milliseconds readLimit;

    std::string socketPath() const { return runDir + "/tavrin_vpn_service.sock"; }
    std::string pidPath() const { return runDir + "/" + std::string(kServiceName) + ".pid"; }
    std::string stateDir() const { return runDir + "/core"; }
    std::string recordPath() const { return installDir + "/" + std::string(kServiceName) + ".service"; }
};

Settings loadSettings() {
    const auto self = folderOf(selfPath());
    Settings s;
    s.runDir = env("TAVRIN_SERVICE_RUN_DIR", std::string(kDefaultRunDir));
    s.installDir = env("TAVRIN_SERVICE_INSTALL_DIR", "/var/lib/tavrin_vpn_service");
    s.coreDir = env("TAVRIN_SERVICE_CORE_DIR", self);
    s.coreDigest = env("TAVRIN_SERVICE_CORE_SHA256", TAVRIN_CORE_SHA256);
    s.clientExe = env("TAVRIN_SERVICE_CLIENT_EXE", self + "/tavrin_vpn");
    const auto limit = std::strtol(env("TAVRIN_SERVICE_READ_TIMEOUT_MS", "").c_str(), nullptr, 10);
    s.readLimit = limit > 0 ? std::chrono::milliseconds(limit) : kReadIdleLimit;
    return s;
}

class SocketConnection final : public Connection {
public:
    SocketConnection(int fd, int stopFd) : _fd(fd), _stopFd(stopFd) {}

    std::size_t read(char* buffer, std::size_t size, std::chrono::milliseconds limit) override {
        pollfd fds[2] = {{_fd, POLLIN, 0}, {_stopFd, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(fds, 2, int(limit.count()));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0 || (fds[1].revents & POLLIN))
                return 0;
            const auto n = ::recv(_fd, buffer, size, 0);
            if (n < 0 && errno == EINTR)
                continue;
            return n > 0 ? std::size_t(n) : 0;
        }
    }

    bool write(std::string_view data) override { return writeAll(_fd, data, true); }

private:
    int _fd;
    int _stopFd;
};

// The peer must be the application itself: its process image is compared with the expected program.
bool peerIsApplication(int fd, const std::string& clientExe) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0)
        return false;
    char buffer[4096];
    const auto link = "/proc/" + std::to_string(cred.pid) + "/exe";
    const auto n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 && std::string_view(buffer, std::size_t(n)) == clientExe;
}

// Closing a socket with unread input resets it and can destroy a reply still on its way, so the
// service stops sending and waits a moment for the client to close first, as a pipe is flushed.
void finish(int fd, int stopFd) {
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (::poll(fds, 2, int(left.count())) <= 0 || (fds[1].revents & POLLIN))
            break;
        if (::recv(fd, sink, sizeof sink, 0) <= 0)
            break;
    }
    ::close(fd);
}

int makeListener(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    ::unlink(path.c_str());
    // Anyone may connect; who may send commands is decided per connection from the peer's credentials.
    // One client is served at a time and at most one more waits in the queue: beyond that a connect
    // fails at once (EAGAIN), which the application's transport reads as a busy pipe. Unlike a pipe's
    // single instance, a listener is never closed between clients, since that would reset a client
    // already waiting in its queue.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 0) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits for a signal on stopFd at most ms; true when one came.
bool waitForStop(int stopFd, int ms) {
    pollfd fd{stopFd, POLLIN, 0};
    return ::poll(&fd, 1, ms) > 0;
}

int runService(const Settings& settings) {
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    const int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (stopFd < 0)
        return 1;
    if (!ensureOwnedFolder(settings.runDir, 0755, false) ||
        !ensureOwnedFolder(settings.stateDir(), 0700, true)) {
        std::fprintf(stderr, "tavrin_vpn_service: %s must be a folder only this user can write\n",
                     settings.runDir.c_str());
        return 1;
    }
    // One service at a time: the pid file's lock is held for the whole run.
    const int pidFd = ::open(settings.pidPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (pidFd < 0 || ::flock(pidFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "tavrin_vpn_service: already running\n");
        return 1;
    }
    const auto pidText = std::to_string(::getpid()) + "\n";
    if (::ftruncate(pidFd, 0) != 0 || ::pwrite(pidFd, pidText.data(), pidText.size(), 0) < 0)
        return 1;

    PosixCoreHost host({settings.coreDir, settings.stateDir(), settings.coreDigest});
    CoreController core(host);
    CommandHandler handler(core, acceptableCoreConfig);
    auto limits = defaultSessionLimits();
    limits.idle = settings.readLimit;
    const auto socketPath = settings.socketPath();
    host.removeConfig();

    int listener = -1;
    bool stopping = false;
    // A failed listener is retried every 500 ms; the service never gives up on it.
    while (!stopping && (listener = makeListener(socketPath)) < 0)
        stopping = waitForStop(stopFd, 500);
    while (!stopping) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {stopFd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR)
            break;
        if (fds[1].revents & POLLIN)
            break;
        if (!(fds[0].revents & POLLIN))
            continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        SocketConnection connection(client, stopFd);
        if (peerIsApplication(client, settings.clientExe))
            serveConnection(connection, handler, limits);
        else
            connection.write(std::string(kReplyDenied) + '\n');
        finish(client, stopFd);
        stopping = waitForStop(stopFd, 0);
    }
    if (listener >= 0)
        ::close(listener);
    core.stop();
    ::unlink(socketPath.c_str());
    ::unlink(settings.pidPath().c_str());
    ::close(pidFd);
    return 0;
}

// The pid of the running service, or 0.
pid_t runningService(const Settings& settings) {
    const int fd = ::open(settings.pidPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return 0;
    pid_t pid = 0;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        char text[32] = {};
        if (::read(fd, text, sizeof text - 1) > 0)
            pid = pid_t(std::strtol(text, nullptr, 10));
    }
    ::close(fd);
    return pid;
}

std::string recordedBinary(const Settings& settings) {
    std::ifstream record(settings.recordPath());
    std::string line;
    while (std::getline(record, line)) {
        if (line.starts_with("binary_path=\"") && line.size() > 14 && line.back() == '"')
            return line.substr(13, line.size() - 14);
    }
    return {};
}

// Starts the recorded program detached, as the service manager would; the outcome is not reported.
void startService(const Settings& settings) {
    const auto binary = recordedBinary(settings);
    if (binary.empty() || runningService(settings) > 0)
        return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        }
        ::_exit(0);
    }
    if (child > 0)
        ::waitpid(child, nullptr, 0);
}

int install(const Settings& settings) {
    if (!ensureOwnedFolder(settings.installDir, 0755, false))
        return 1;
    struct stat st {};
    if (::lstat(settings.recordPath().c_str(), &st) != 0) {
        const auto self = selfPath();
        const auto text = "name=" + std::string(kServiceName) +
                          "\ndisplay_name=" + std::string(kDisplayName) + "\nbinary_path=\"" + self +
                          "\"\nstart=auto\n";
        const int fd =
            ::open(settings.recordPath().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 || self.empty())
            return 2;
        const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
        if (::close(fd) != 0 || !written) {
            ::unlink(settings.recordPath().c_str());
            return 2;
        }
    }
    startService(settings);
    return 0;
}

int uninstall(const Settings& settings) {
    struct stat st {};
    if (::stat(settings.installDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return 1;
    if (::lstat(settings.recordPath().c_str(), &st) == 0) {
        if (const auto pid = runningService(settings); pid > 0)
            ::kill(pid, SIGTERM);
        ::unlink(settings.recordPath().c_str());
    }
    return 0;
}

} // namespace
} // namespace tavrin::service

int main(int argc, char** argv) {
    using namespace tavrin::service;
    const auto settings = loadSettings();
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--install")
        return install(settings);
    if (first == "--uninstall")
        return uninstall(settings);
    return runService(settings);
}
