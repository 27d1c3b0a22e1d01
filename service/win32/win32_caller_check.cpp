#include "win32/win32_caller_check.h"

#include "platform/win32/win32_process_image.h"
#include "service_pipe/service_pipe.h"

#include <sddl.h>

#include <vector>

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

// The account a process runs as, as a SID string; empty when its token cannot be read.
std::string tokenUser(HANDLE process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, TOKEN_QUERY, &token))
        return {};
    DWORD needed = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    std::string user;
    LPSTR text = nullptr;
    if (needed && GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed) &&
        ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        user = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return user;
}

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
    auto user = tokenUser(opened);
    if (user.empty())
        return std::nullopt;
    return PipeClient{std::move(user), std::move(process)};
}

} // namespace tavrin::service
