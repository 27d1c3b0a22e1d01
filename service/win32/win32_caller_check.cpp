#include "win32/win32_caller_check.h"

#include "platform/win32/win32_process_image.h"
#include "service_pipe/service_pipe.h"

namespace tavrin::service {

bool clientIsApplication(HANDLE pipe, const std::wstring& exeDirectory) {
    ULONG pid = 0;
    ULONG session = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid) || !GetNamedPipeClientSessionId(pipe, &session) ||
        session == 0)
        return false;
    return win32::processImageIs(pid, exeDirectory + L"\\" + pipe::widen(pipe::kClientProgram) + L".exe");
}

} // namespace tavrin::service
