/*
 * Asks the kernel who the socket's peer is and accepts only root or the caller's own effective
 * user.
 */
#include "platform/pipe_server_check.h"

#ifndef _WIN32

#include <sys/socket.h>
#include <unistd.h>

namespace tavrin {

bool socketServerIsService(int fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
           (cred.uid == 0 || cred.uid == ::geteuid());
}

} // namespace tavrin

#endif
