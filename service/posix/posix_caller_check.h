#pragma once

// The service's check of its caller on POSIX: only the application may send commands. The kernel tells
// who is at the other end of the socket, when it connects and with every message it sends, and the
// process's program image must be the application's, read while that very process is held.

#include "protocol.h"

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tavrin::service {

// A process held by a descriptor of its own (a pidfd), so that a later process given the same number is
// never taken for it.
class HeldProcess final : public ClientProcess {
public:
    HeldProcess(int pidfd, pid_t pid) : _pidfd(pidfd), _pid(pid) {}
    ~HeldProcess() override;
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;

    bool running() override;
    // The program the held process runs now (an exec changes it); empty once it has ended.
    std::string image();
    // The account the held process runs as; absent once it has ended.
    std::optional<uid_t> user();

private:
    int _pidfd;
    pid_t _pid;
};

struct ApplicationPeer {
    ucred cred;                           // of the connecting process, as the kernel took them
    std::shared_ptr<HeldProcess> process; // that process itself
};

// The connecting process when it is the application and still runs; absent for anyone else, or a
// process that has gone (whatever process has its number now).
std::optional<ApplicationPeer> applicationPeer(int fd, const std::string& clientExe);

// The sender of each message on a connection admitted by applicationPeer.
class CallerCheck {
public:
    // The control space of a read: it fits the credentials only.
    static constexpr std::size_t kControlBytes = CMSG_SPACE(sizeof(ucred));

    CallerCheck(ApplicationPeer admitted, const std::string& clientExe)
        : _admitted(std::move(admitted)), _clientExe(clientExe) {}

    // Whether a message read with kControlBytes of control space came from the application, run by the
    // user who connected. The sender's image is read again for each message: a process admitted once
    // that has since run another program, or has ended, speaks for nobody.
    bool fromApplication(msghdr& message);

private:
    bool isApplication(const ucred& sender);

    ApplicationPeer _admitted;
    const std::string& _clientExe;
};

} // namespace tavrin::service
