#include "posix/posix_caller_check.h"

#include <cstring>

#include <unistd.h>

namespace tavrin::service {

namespace {

// The program of a local process, as the kernel knows it; empty when it cannot be read.
std::string programOf(pid_t pid) {
    char buffer[4096];
    const auto link = "/proc/" + std::to_string(pid) + "/exe";
    const auto n = ::readlink(link.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

} // namespace

pid_t applicationPeer(int fd, const std::string& clientExe) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0)
        return 0;
    return programOf(cred.pid) == clientExe ? cred.pid : 0;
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
            known = cred.pid > 0 && (cred.pid == _admitted || programOf(cred.pid) == _clientExe);
            if (known)
                _admitted = cred.pid;
        }
    }
    return known && !(message.msg_flags & MSG_CTRUNC);
}

} // namespace tavrin::service
