#pragma once

// The service's check of its caller on POSIX: only the application may send commands. The kernel tells
// who is at the other end of the socket, when it connects and with every message it sends, and the
// process's program image must be the application's.

#include "protocol.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::service {

// The peer must be the application itself: its process image is compared with the expected program.
// The credentials of the connecting process; absent when the peer is someone else.
std::optional<ucred> applicationPeer(int fd, const std::string& clientExe);

// The connecting process itself, held by a descriptor of its own so that a later process given the same
// number is never taken for it; null when it has already gone.
std::shared_ptr<ClientProcess> holdPeerProcess(int fd, const ucred& peer, const std::string& clientExe);

// The sender of each message on a connection admitted by applicationPeer.
class CallerCheck {
public:
    // The control space of a read: it fits the credentials only.
    static constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(ucred));

    CallerCheck(const ucred& admitted, const std::string& clientExe)
        : _admitted(admitted), _clientExe(clientExe) {}

    // Whether a message read with kControlBytes of control space came from the application, run by the
    // user who connected.
    bool fromApplication(msghdr& message);

private:
    ucred _admitted;
    const std::string& _clientExe;
};

} // namespace tavrin::service
