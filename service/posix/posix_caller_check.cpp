#include "posix/posix_caller_check.h"

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Linux 6.5 and later; older C library headers do not name it yet.
#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace tavrin::service {

namespace {

// The program of a local process, as the kernel knows it; empty when it cannot be read.
std::string programOf(pid_t pid) {
    char buffer[4096];
    const auto link = "/proc/" + std::to_string(pid) + "/exe";
    const auto n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

class PidfdProcess final : public ClientProcess {
public:
    explicit PidfdProcess(int pidfd) : _pidfd(pidfd) {}
    ~PidfdProcess() override { ::close(_pidfd); }
    PidfdProcess(const PidfdProcess&) = delete;
    PidfdProcess& operator=(const PidfdProcess&) = delete;

    // A process descriptor becomes readable once its process has ended.
    bool running() override {
        pollfd ended{_pidfd, POLLIN, 0};
        return ::poll(&ended, 1, 0) == 0;
    }

private:
    int _pidfd;
};

} // namespace

std::optional<ucred> applicationPeer(int fd, const std::string& clientExe) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0)
        return std::nullopt;
    if (programOf(cred.pid) != clientExe)
        return std::nullopt;
    return cred;
}

std::shared_ptr<ClientProcess> holdPeerProcess(int fd, const ucred& peer, const std::string& clientExe) {
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    // The kernel's own descriptor of the process that connected: no number is looked up.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0)
        return std::make_shared<PidfdProcess>(pidfd);
    if (errno != ENOPROTOOPT && errno != EINVAL)
        return nullptr; // the connecting process has gone
    // An older kernel: the number may have passed to a new process before it is opened here. Once
    // opened the descriptor pins whatever process it names, so that process is checked afterwards: it
    // must be the application, run by the user who connected, and so the same user's client in any case.
    pidfd = int(::syscall(SYS_pidfd_open, peer.pid, 0));
    if (pidfd < 0)
        return nullptr;
    auto process = std::make_shared<PidfdProcess>(pidfd);
    struct stat st {};
    const auto folder = "/proc/" + std::to_string(peer.pid);
    if (::stat(folder.c_str(), &st) != 0 || st.st_uid != peer.uid || programOf(peer.pid) != clientExe ||
        !process->running())
        return nullptr;
    return process;
}

bool CallerCheck::fromApplication(msghdr& message) {
    bool known = false;
    // The control space fits the credentials only: handed descriptors are truncated away (never
    // installed), and the truncation refuses the message.
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred{};
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            // The commands count as the connecting user's: a socket handed to another user's process,
            // even one running the application, speaks for nobody.
            known = cred.pid > 0 && cred.uid == _admitted.uid &&
                    (cred.pid == _admitted.pid || programOf(cred.pid) == _clientExe);
            if (known)
                _admitted.pid = cred.pid;
        }
    }
    return known && !(message.msg_flags & MSG_CTRUNC);
}

} // namespace tavrin::service
