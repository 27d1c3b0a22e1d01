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

// The program of whatever process has this number now; empty when it cannot be read.
std::string programOf(pid_t pid) {
    char buffer[4096];
    const auto link = "/proc/" + std::to_string(pid) + "/exe";
    const auto n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

// A descriptor of the process that has this number now; null when none has.
std::shared_ptr<HeldProcess> openProcess(pid_t pid) {
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    return pidfd < 0 ? nullptr : std::make_shared<HeldProcess>(pidfd, pid);
}

} // namespace

HeldProcess::~HeldProcess() {
    ::close(_pidfd);
}

// A process descriptor becomes readable once its process has ended.
bool HeldProcess::running() {
    pollfd ended{_pidfd, POLLIN, 0};
    return ::poll(&ended, 1, 0) == 0;
}

// What is read by number belongs to the held process only when that process still runs after the read:
// a number passes to another process only once its process has ended.
std::string HeldProcess::image() {
    auto program = programOf(_pid);
    return running() ? program : std::string();
}

std::optional<uid_t> HeldProcess::user() {
    struct stat st {};
    const auto folder = "/proc/" + std::to_string(_pid);
    if (::stat(folder.c_str(), &st) != 0 || !running())
        return std::nullopt;
    return st.st_uid;
}

std::optional<ApplicationPeer> applicationPeer(int fd, const std::string& clientExe) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0)
        return std::nullopt;
    int pidfd = -1;
    length = sizeof pidfd;
    std::shared_ptr<HeldProcess> process;
    // The kernel's own descriptor of the process that connected: no number is looked up.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) {
        process = std::make_shared<HeldProcess>(pidfd, cred.pid);
    } else if (errno == ENOPROTOOPT) {
        // An older kernel: the number may have passed to a new process before it is opened here. Once
        // opened the descriptor pins whatever process it names, which must then be the application run
        // by the user who connected: the same user's client in any case.
        process = openProcess(cred.pid);
        if (!process || process->user() != cred.uid)
            return std::nullopt;
    } else {
        return std::nullopt; // the connecting process has gone
    }
    if (process->image() != clientExe)
        return std::nullopt;
    return ApplicationPeer{cred, std::move(process)};
}

bool CallerCheck::isApplication(const ucred& sender) {
    // The commands count as the connecting user's: a socket handed to another user's process, even one
    // running the application, speaks for nobody.
    if (sender.pid <= 0 || sender.uid != _admitted.cred.uid)
        return false;
    if (sender.pid == _admitted.cred.pid)
        return _admitted.process->image() == _clientExe;
    // Another process of that user on the same socket (a child the socket passed to): held while its
    // image is read, as the connecting process was.
    const auto process = openProcess(sender.pid);
    return process && process->user() == sender.uid && process->image() == _clientExe;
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
            known = isApplication(cred);
        }
    }
    return known && !(message.msg_flags & MSG_CTRUNC);
}

} // namespace tavrin::service
