#pragma once

// The client end of the service's named pipe in plain Win32, below the application's pipe transport.
// The handle is opened for overlapped I/O, so a read that gets no reply gives up at its limit, and with
// identification-level quality of service, so the server cannot act as the user. Before anything is
// sent the server is checked (win32_pipe_server_check.h).

#ifdef _WIN32

#include "platform/win32/win32_pipe_server_check.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::win32 {

enum class PipeOpenError { None, Busy, NotFound, Other };

// GENERIC_READ | FILE_WRITE_DATA: only what the service grants authenticated users. Generic write would
// ask for the right to create pipe instances as well, which the service's access list keeps from them.
inline constexpr unsigned long kPipeClientAccess = 0x80000000UL | 0x2UL;

class PipeClientConnection {
public:
    explicit PipeClientConnection(void* pipe);
    ~PipeClientConnection();
    PipeClientConnection(const PipeClientConnection&) = delete;
    PipeClientConnection& operator=(const PipeClientConnection&) = delete;

    // Writes every byte in one call within limit; false when that failed.
    bool write(const char* data, std::size_t size, std::chrono::milliseconds limit);
    // Reads once, at most maxBytes, waiting at most limit; empty when the server closed, failed or
    // stayed silent.
    std::vector<char> readOnce(std::size_t maxBytes, std::chrono::milliseconds limit);

private:
    void* _pipe;
    void* _event;
};

struct PipeOpenResult {
    std::unique_ptr<PipeClientConnection> connection; // set exactly when error is None
    PipeOpenError error = PipeOpenError::Other;
};

// Opens the pipe; a server that fails the check gives Other.
PipeOpenResult openPipe(const std::wstring& name, const PipeServerCheck& check);

// Blocks until the pipe may accept a client or limit has passed; returns at once when no pipe exists.
void waitForPipe(const std::wstring& name, std::chrono::milliseconds limit);

} // namespace tavrin::win32

#endif
