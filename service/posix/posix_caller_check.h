#pragma once

// The service's check of its caller on POSIX: only the application may send commands. The kernel tells
// who is at the other end of the socket, when it connects and with every message it sends, and the
// process's program image must be the application's.

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace tavrin::service {

// The peer must be the application itself: its process image is compared with the expected program.
// The pid is that of the connecting process; 0 when the peer is someone else.
pid_t applicationPeer(int fd, const std::string& clientExe);

// The sender of each message on a connection admitted by applicationPeer.
class CallerCheck {
public:
    // The control space of a read: it fits the credentials only.
    static constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(ucred));

    CallerCheck(pid_t admitted, const std::string& clientExe) : _admitted(admitted), _clientExe(clientExe) {}

    // Whether a message read with kControlBytes of control space came from the application.
    bool fromApplication(msghdr& message);

private:
    pid_t _admitted;
    const std::string& _clientExe;
};

} // namespace tavrin::service
