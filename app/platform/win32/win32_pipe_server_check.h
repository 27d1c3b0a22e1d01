#pragma once

// The application's check of the service's pipe server in plain Win32, made before anything is sent
// (START carries the node's credentials): the server must run in session 0, as a service does, from the
// expected image.

#ifdef _WIN32

#include <string>

namespace tavrin::win32 {

struct PipeServerCheck {
    std::wstring image; // the server's full image path, compared without regard to case
    // Off only where the system cannot tell a server's session (Wine reports the caller's own).
    bool sessionZero = true;
};

// pipe: the client end of a connected pipe (a HANDLE).
bool pipeServerPasses(void* pipe, const PipeServerCheck& check);

} // namespace tavrin::win32

#endif
