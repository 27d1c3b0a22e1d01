#pragma once

// The service's check of its caller on Windows: only the application may send commands, a local client
// in an interactive session whose process image is the desktop host installed beside the service.

#include <windows.h>

#include <string>

namespace tavrin::service {

// pipe: a connected instance of the service's pipe; exeDirectory: the service's own folder.
bool clientIsApplication(HANDLE pipe, const std::wstring& exeDirectory);

} // namespace tavrin::service
