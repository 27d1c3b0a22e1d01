/*
 * Asks the pipe itself which process serves it, then accepts that process only when its session,
 * where the check asks for it, and its image match.
 */
#include "platform/win32/win32_pipe_server_check.h"

#include "platform/win32/win32_process_image.h"

#ifdef _WIN32

#include <windows.h>

namespace tavrin::win32 {

bool pipeServerPasses(void* pipe, const PipeServerCheck& check) {
    ULONG pid = 0;
    if (!GetNamedPipeServerProcessId(pipe, &pid))
        return false;
    if (check.sessionZero) {
        ULONG session = 1;
        if (!GetNamedPipeServerSessionId(pipe, &session) || session != 0)
            return false;
    }
    return processImageIs(pid, check.image);
}

} // namespace tavrin::win32

#endif
