#pragma once

// The service's check of its caller on Windows: only the application may send commands, a local client
// in an interactive session whose process image is the desktop host installed beside the service.

#include "protocol.h"

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

namespace tavrin::service {

struct PipeClient {
    std::string user; // the client's token user, as a SID string
    std::shared_ptr<ClientProcess> process;
};

// pipe: a connected instance of the service's pipe; exeDirectory: the service's own folder. The client
// when it is the application; absent for anyone else or a client already gone.
std::optional<PipeClient> applicationClient(HANDLE pipe, const std::wstring& exeDirectory);

} // namespace tavrin::service
