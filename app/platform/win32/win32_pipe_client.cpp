#include "platform/win32/win32_pipe_client.h"

#ifdef _WIN32

#include <windows.h>

namespace tavrin::win32 {

namespace {

// Waits for an overlapped operation at most limit; cancels it when the limit passes.
bool awaitIo(HANDLE pipe, OVERLAPPED& overlapped, std::chrono::milliseconds limit, DWORD& transferred) {
    if (WaitForSingleObject(overlapped.hEvent, DWORD(limit.count())) != WAIT_OBJECT_0)
        CancelIoEx(pipe, &overlapped);
    // After a cancel this waits for the operation to settle, which it may still have done successfully.
    return GetOverlappedResult(pipe, &overlapped, &transferred, TRUE) != 0;
}

} // namespace

PipeClientConnection::PipeClientConnection(void* pipe)
    : _pipe(pipe), _event(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

PipeClientConnection::~PipeClientConnection() {
    CloseHandle(_pipe);
    if (_event)
        CloseHandle(_event);
}

bool PipeClientConnection::write(const char* data, std::size_t size, std::chrono::milliseconds limit) {
    if (!_event)
        return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = _event;
    DWORD transferred = 0;
    if (!WriteFile(_pipe, data, DWORD(size), nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING)
        return false;
    return awaitIo(_pipe, overlapped, limit, transferred) && transferred == DWORD(size);
}

std::vector<char> PipeClientConnection::readOnce(std::size_t maxBytes, std::chrono::milliseconds limit) {
    std::vector<char> buffer(maxBytes);
    if (!_event)
        return {};
    OVERLAPPED overlapped{};
    overlapped.hEvent = _event;
    DWORD transferred = 0;
    if (!ReadFile(_pipe, buffer.data(), DWORD(maxBytes), nullptr, &overlapped) &&
        GetLastError() != ERROR_IO_PENDING)
        return {};
    if (!awaitIo(_pipe, overlapped, limit, transferred))
        return {};
    buffer.resize(transferred);
    return buffer;
}

static_assert(kPipeClientAccess == (GENERIC_READ | FILE_WRITE_DATA));

PipeOpenResult openPipe(const std::wstring& name, const PipeServerCheck& check) {
    const HANDLE pipe =
        CreateFileW(name.c_str(), kPipeClientAccess, 0, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
        case ERROR_PIPE_BUSY:
            return {nullptr, PipeOpenError::Busy};
        case ERROR_FILE_NOT_FOUND:
            return {nullptr, PipeOpenError::NotFound};
        default:
            return {nullptr, PipeOpenError::Other};
        }
    }
    // The service's access list keeps other users from adding instances to its pipe while it listens, but
    // a program that creates the pipe while the service is down owns it: this check is then all that
    // refuses it.
    if (!pipeServerPasses(pipe, check)) {
        CloseHandle(pipe);
        return {nullptr, PipeOpenError::Other};
    }
    return {std::make_unique<PipeClientConnection>(pipe), PipeOpenError::None};
}

void waitForPipe(const std::wstring& name, std::chrono::milliseconds limit) {
    WaitNamedPipeW(name.c_str(), DWORD(limit.count()));
}

} // namespace tavrin::win32

#endif
