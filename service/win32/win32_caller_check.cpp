#include "win32/win32_caller_check.h"

#include "platform/win32/win32_process_image.h"
#include "service_pipe/service_pipe.h"

namespace tavrin::service {

namespace {

class Win32ClientProcess final : public ClientProcess {
public:
    explicit Win32ClientProcess(HANDLE process) : _process(process) {}
    ~Win32ClientProcess() override { CloseHandle(_process); }
    Win32ClientProcess(const Win32ClientProcess&) = delete;
    Win32ClientProcess& operator=(const Win32ClientProcess&) = delete;

    bool running() override { return WaitForSingleObject(_process, 0) == WAIT_TIMEOUT; }
    HANDLE handle() const { return _process; }

private:
    HANDLE _process;
};

} // namespace

std::optional<PipeClient> applicationClient(HANDLE pipe, const std::wstring& exeDirectory) {
    ULONG pid = 0;
    ULONG session = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid) || !GetNamedPipeClientSessionId(pipe, &session) ||
        session == 0)
        return std::nullopt;
    const HANDLE opened = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!opened)
        return std::nullopt;
    auto process = std::make_shared<Win32ClientProcess>(opened);
    // The number was read before the process was opened. A client that ended meanwhile has closed its
    // end of the pipe, so with the pipe still whole the opened process is the one that connected (its
    // handle is not inherited), and every check below reads that process itself.
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, nullptr, nullptr))
        return std::nullopt;
    if (!win32::processImageIs(static_cast<void*>(process->handle()),
                               exeDirectory + L"\\" + pipe::widen(pipe::kClientProgram) + L".exe"))
        return std::nullopt;
    // A SID string is ASCII.
    std::string user;
    for (const wchar_t c : win32::processUserSid(opened))
        user.push_back(char(c));
    if (user.empty())
        return std::nullopt;
    return PipeClient{std::move(user), std::move(process)};
}

} // namespace tavrin::service
