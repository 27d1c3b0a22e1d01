// The service on POSIX: a foreground daemon (SIGTERM is the stop control) serving a Unix-domain socket
// to a few clients at once, and an install record that --install and --uninstall keep.
//
// Folders, each overridable through the environment so tests can run it unprivileged:
//   TAVRIN_SERVICE_RUN_DIR      socket, pid lock and the private core folder   (/run/tavrin_vpn_service)
//   TAVRIN_SERVICE_INSTALL_DIR  the install record                           (/var/lib/tavrin_vpn_service)
//   TAVRIN_SERVICE_CORE_DIR     the core executable                           (this program's folder)
//   TAVRIN_SERVICE_CORE_SHA256  the core executable's digest                  (the build value)
//   TAVRIN_SERVICE_CLIENT_EXE   the only program that may send commands        (tavrin_vpn beside this one)
//   TAVRIN_SERVICE_LINE_TIMEOUT_MS  how long a client may take for each line  (1000)
//   TAVRIN_SERVICE_LAUNCH_DELAY_MS  a pause before each core launch, as a slow start of the core has (0)
//   TAVRIN_SERVICE_CORE_SETTLE_MS   how long a new core must run for START's "OK" (300)

#include "config_check.h"
#include "connection_slots.h"
#include "core_digest.h"
#include "names.h"
#include "posix/posix_caller_check.h"
#include "posix/posix_core_host.h"
#include "posix/posix_install_trust.h"
#include "service_pipe/service_pipe.h"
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

constexpr std::string_view kDefaultInstallDir = "/var/lib/tavrin_vpn_service";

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
    std::chrono::milliseconds lineLimit;
    std::chrono::milliseconds launchDelay;
    std::chrono::milliseconds coreSettle;

    std::string socketPath() const { return runDir + "/" + std::string(pipe::kSocketFileName); }
    std::string pidPath() const { return runDir + "/" + std::string(pipe::kServiceName) + ".pid"; }
    std::string stateDir() const { return runDir + "/core"; }
    std::string recordPath() const { return installDir + "/" + std::string(pipe::kServiceName) + ".service"; }
};

Settings loadSettings() {
    const auto self = folderOf(selfPath());
    Settings s;
    s.runDir = env(std::string(pipe::kRunFolderVariable).c_str(), std::string(pipe::kRunFolder));
    s.installDir = env("TAVRIN_SERVICE_INSTALL_DIR", std::string(kDefaultInstallDir));
    s.coreDir = env("TAVRIN_SERVICE_CORE_DIR", self);
    s.coreDigest = env("TAVRIN_SERVICE_CORE_SHA256", TAVRIN_CORE_SHA256);
    s.clientExe = env("TAVRIN_SERVICE_CLIENT_EXE", self + "/" + std::string(pipe::kClientProgram));
    const auto limit = std::strtol(env("TAVRIN_SERVICE_LINE_TIMEOUT_MS", "").c_str(), nullptr, 10);
    s.lineLimit = limit > 0 ? std::chrono::milliseconds(limit) : kLineLimit;
    const auto delay = std::strtol(env("TAVRIN_SERVICE_LAUNCH_DELAY_MS", "").c_str(), nullptr, 10);
    s.launchDelay = std::chrono::milliseconds(delay > 0 ? delay : 0);
    const auto settle = std::strtol(env("TAVRIN_SERVICE_CORE_SETTLE_MS", "").c_str(), nullptr, 10);
    s.coreSettle = settle > 0 ? std::chrono::milliseconds(settle) : kCoreSettle;
    return s;
}

class SocketConnection final : public Connection {
public:
    SocketConnection(int fd, int stopFd, ApplicationPeer peer, const std::string& clientExe)
        : _fd(fd), _stopFd(stopFd), _caller(std::move(peer), clientExe) {}

    // Every read carries the sender's credentials (the kernel never merges data of two senders into
    // one read): a socket the application connected but handed to another program is refused.
    std::size_t read(char* buffer, std::size_t size, std::chrono::milliseconds limit) override {
        if (!waitFor(POLLIN, limit))
            return 0;
        alignas(cmsghdr) char control[CallerCheck::kControlBytes];
        for (;;) {
            iovec data{buffer, size};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const auto n = ::recvmsg(_fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return 0;
            if (!_caller.fromApplication(message)) {
                denied = true;
                return 0;
            }
            return std::size_t(n);
        }
    }

    bool write(std::string_view data) override {
        const auto until = std::chrono::steady_clock::now() + kWriteLimit;
        while (!data.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !waitFor(POLLOUT, left))
                return false;
            const auto n = ::send(_fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (n <= 0)
                return false;
            data.remove_prefix(std::size_t(n));
        }
        return true;
    }

    bool denied = false;

private:
    // True once the socket is ready for events; false after limit or on the stop signal.
    bool waitFor(short events, std::chrono::milliseconds limit) {
        pollfd fds[2] = {{_fd, events, 0}, {_stopFd, POLLIN, 0}};
        for (;;) {
            const int r = ::poll(fds, 2, int(limit.count()));
            if (r < 0 && errno == EINTR)
                continue;
            return r > 0 && !(fds[1].revents & POLLIN);
        }
    }

    int _fd;
    int _stopFd;
    CallerCheck _caller;
};

// Closing a socket with unread input resets it and can destroy a reply still on its way, so the
// service stops sending and waits a moment (limit) for the client to close first, as a pipe is flushed.
// What arrives meanwhile is discarded.
void finish(int fd, int stopFd, std::chrono::milliseconds limit) {
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (::poll(fds, 2, int(left.count())) <= 0 || (fds[1].revents & POLLIN))
            break;
        if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0)
            break;
    }
    ::close(fd);
}

// A caller that is not the application gets its one reply at once and nothing it sent is read as a
// command.
void sendDenied(int fd) {
    const std::string reply = std::string(pipe::kErrDenied) + '\n';
    [[maybe_unused]] const auto n = ::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

// A caller refused as it connects: the moment it is given to close runs on one of a few refusal
// threads, never on the listener's, so a crowd of denied callers cannot keep the application waiting;
// with every refusal thread taken it is closed at once.
void refuse(int fd, int stopFd, ConnectionSlots& refusals) {
    sendDenied(fd);
    if (refusals.full()) {
        ::close(fd);
        return;
    }
    refusals.start([fd, stopFd] { finish(fd, stopFd, kDeniedLinger); });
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
    // Anyone may connect; who may send commands is decided per connection from the peer's credentials
    // and per read from the sender's (posix_caller_check.h). A few clients are served at once and more wait
    // in the queue: beyond that a connect fails at once (EAGAIN), which the application's transport reads as
    // a busy pipe. The listener is never closed between clients, since that would reset those in its queue.
    // Accepted sockets inherit the request for the sender's credentials with every message.
    const int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, kListenBacklog) != 0) {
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
        std::fprintf(stderr, "%.*s: %s must be a folder only this user can write\n",
                     int(pipe::kServiceProgram.size()), pipe::kServiceProgram.data(),
                     settings.runDir.c_str());
        return 1;
    }
    // One service at a time: the pid file's lock is held for the whole run.
    const int pidFd = ::open(settings.pidPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (pidFd < 0 || ::flock(pidFd, LOCK_EX | LOCK_NB) != 0) {
        std::fprintf(stderr, "%.*s: already running\n", int(pipe::kServiceProgram.size()),
                     pipe::kServiceProgram.data());
        return 1;
    }
    const auto pidText = std::to_string(::getpid()) + "\n";
    if (::ftruncate(pidFd, 0) != 0 || ::pwrite(pidFd, pidText.data(), pidText.size(), 0) < 0)
        return 1;

    PosixCoreHost host({settings.coreDir, settings.stateDir(), settings.coreDigest, settings.launchDelay});
    CoreController core(host, steadyServiceClock(), settings.coreSettle);
    CommandHandler handler(core, acceptableCoreConfig);
    auto limits = defaultSessionLimits();
    limits.line = settings.lineLimit;
    ConnectionSlots clients(kMaxClients);
    ConnectionSlots refusals(kMaxRefusals);
    const auto socketPath = settings.socketPath();
    host.removeConfig();

    int listener = -1;
    bool stopping = false;
    // A failed listener is retried every 500 ms; the service never gives up on it.
    while (!stopping && (listener = makeListener(socketPath)) < 0)
        stopping = waitForStop(stopFd, 500);
    while (!stopping) {
        // With every place taken, connections wait in the listener's queue.
        if (clients.full()) {
            clients.waitForRoom(std::chrono::milliseconds(50));
            stopping = waitForStop(stopFd, 0);
            continue;
        }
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
        // Numbered as accepted: the order the callers came in, whichever of them is read first.
        const auto arrival = handler.arrive();
        if (auto peer = applicationPeer(client, settings.clientExe)) {
            Caller caller{arrival, std::to_string(peer->cred.uid), peer->process};
            clients.start([client, peer = std::move(*peer), caller, stopFd, &handler, limits, &settings] {
                SocketConnection connection(client, stopFd, peer, settings.clientExe);
                serveConnection(connection, handler, limits, caller);
                if (connection.denied)
                    sendDenied(client);
                finish(client, stopFd, connection.denied ? kDeniedLinger : kReplyLinger);
            });
        } else
            refuse(client, stopFd, refusals);
    }
    if (listener >= 0)
        ::close(listener);
    // Every connection sees the stop signal and ends; a command under way finishes first.
    clients.waitForAll();
    refusals.waitForAll();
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

// A service runs its program and the core beside it as root: both must be out of every other user's reach.
bool installable(const Settings& settings) {
    for (const auto& program : {selfPath(), corePath(settings.coreDir)}) {
        if (const auto reason = untrustedReason(program); !reason.empty()) {
            std::fprintf(stderr, "%.*s: not installed: %s\n", int(pipe::kServiceProgram.size()),
                         pipe::kServiceProgram.data(), reason.c_str());
            return false;
        }
    }
    return true;
}

int install(const Settings& settings) {
    if (!installable(settings))
        return 3;
    if (!ensureOwnedFolder(settings.installDir, 0755, false))
        return 1;
    struct stat st {};
    if (::lstat(settings.recordPath().c_str(), &st) != 0) {
        const auto self = selfPath();
        const auto text = "name=" + std::string(pipe::kServiceName) +
                          "\ndisplay_name=" + std::string(pipe::kDisplayName) + "\nbinary_path=\"" + self +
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
