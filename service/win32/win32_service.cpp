// The service on Windows: --install / --uninstall through the service control manager, the service's
// control handler, and the named pipe served to a few clients at once.

#include "config_check.h"
#include "connection_slots.h"
#include "core_digest.h"
#include "names.h"
#include "service_pipe/service_pipe.h"
#include "session.h"
#include "win32/win32_caller_check.h"
#include "win32/win32_core_host.h"
#include "win32/win32_install_trust.h"

#include <windows.h>

#include <sddl.h>

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::service {
namespace {

const std::wstring kServiceNameW = pipe::widen(pipe::kServiceName);
const std::wstring kDisplayNameW = pipe::widen(pipe::kDisplayName);
const std::wstring kPipeName = pipe::widen(pipe::kPipeName);
// Authenticated users get generic read and write without FILE_CREATE_PIPE_INSTANCE (0x4, which generic
// write includes): no other user can add an instance of this pipe, to take the application's connections
// or to keep this service's first instance from being made. A program that creates the pipe while the
// service is down is refused by the application's own check of the server only.
constexpr wchar_t kPipeSddl[] = L"D:(A;;FA;;;SY)(A;;FA;;;BA)(A;;0x12019b;;;AU)";
constexpr DWORD kPipeBufferBytes = 8192;
constexpr DWORD kCreateRetryMs = 500;
constexpr DWORD kStopWaitMs = 3000;

struct ServiceState {
    SERVICE_STATUS_HANDLE statusHandle = nullptr;
    SERVICE_STATUS status{};
    std::mutex statusLock;
    HANDLE stopEvent = nullptr;
    std::wstring exeDirectory;
    // Never destroyed: a pipe thread still blocked at the end may use them until the process goes.
    Win32CoreHost* host = nullptr;
    CoreController* core = nullptr;
    CommandHandler* handler = nullptr;
    ConnectionSlots* clients = nullptr;
    ConnectionSlots* refusals = nullptr;
};

ServiceState g_state;

void reportStatus(DWORD state, DWORD waitHint, DWORD accepted, bool nextCheckpoint = false) {
    std::lock_guard guard(g_state.statusLock);
    auto& s = g_state.status;
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = accepted;
    s.dwWin32ExitCode = 0;
    s.dwServiceSpecificExitCode = 0;
    if (state == SERVICE_START_PENDING)
        s.dwCheckPoint = 1;
    else if (nextCheckpoint)
        ++s.dwCheckPoint;
    else
        s.dwCheckPoint = 0;
    s.dwWaitHint = waitHint;
    SetServiceStatus(g_state.statusHandle, &s);
}

// Waits for an overlapped operation, the stop event or the limit; false unless the operation completed.
bool awaitIo(HANDLE pipe, OVERLAPPED& overlapped, DWORD limitMs, DWORD& transferred) {
    const HANDLE events[2] = {overlapped.hEvent, g_state.stopEvent};
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, limitMs);
    if (woke != WAIT_OBJECT_0)
        CancelIoEx(pipe, &overlapped);
    // After a cancel this waits for the operation to settle, which it may still have done successfully.
    return GetOverlappedResult(pipe, &overlapped, &transferred, TRUE) != 0;
}

class Event {
public:
    Event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() {
        if (handle)
            CloseHandle(handle);
    }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    HANDLE handle;
};

class PipeConnection final : public Connection {
public:
    explicit PipeConnection(HANDLE pipe) : _pipe(pipe) {}

    std::size_t read(char* buffer, std::size_t size, std::chrono::milliseconds limit) override {
        OVERLAPPED overlapped{};
        overlapped.hEvent = _event.handle;
        DWORD transferred = 0;
        if (!ReadFile(_pipe, buffer, DWORD(size), nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING)
            return 0;
        return awaitIo(_pipe, overlapped, DWORD(limit.count()), transferred) ? transferred : 0;
    }

    bool write(std::string_view data) override {
        while (!data.empty()) {
            OVERLAPPED overlapped{};
            overlapped.hEvent = _event.handle;
            DWORD transferred = 0;
            if (!WriteFile(_pipe, data.data(), DWORD(data.size()), nullptr, &overlapped) &&
                GetLastError() != ERROR_IO_PENDING)
                return false;
            if (!awaitIo(_pipe, overlapped, DWORD(kWriteLimit.count()), transferred) || transferred == 0)
                return false;
            data.remove_prefix(transferred);
        }
        return true;
    }

    // Instead of an unbounded flush: wait a moment (ms) for the client to read the reply and close.
    void finish(ULONGLONG ms) {
        char sink[256];
        const auto until = GetTickCount64() + ms;
        for (auto now = GetTickCount64(); now < until; now = GetTickCount64()) {
            if (read(sink, sizeof sink, std::chrono::milliseconds(until - now)) == 0)
                break;
        }
    }

private:
    HANDLE _pipe;
    Event _event;
};

bool waitForClient(HANDLE pipe) {
    Event event;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.handle;
    if (ConnectNamedPipe(pipe, &overlapped))
        return true;
    switch (GetLastError()) {
    case ERROR_PIPE_CONNECTED:
        return true;
    case ERROR_IO_PENDING: {
        DWORD transferred = 0;
        return awaitIo(pipe, overlapped, INFINITE, transferred);
    }
    default:
        return false;
    }
}

void closeInstance(HANDLE pipe) {
    DisconnectNamedPipe(pipe);
    CloseHandle(pipe);
}

// A denied caller gets its one reply at once; the moment it is given to read it and close runs on one
// of a few refusal threads, never on the pipe thread, and with every refusal thread taken its instance
// is closed at once.
void refuse(HANDLE pipe) {
    const auto reply = std::string(pipe::kErrDenied) + '\n';
    if (g_state.refusals->full()) {
        PipeConnection(pipe).write(reply);
        closeInstance(pipe);
        return;
    }
    g_state.refusals->start(
        [pipe, reply] {
            PipeConnection connection(pipe);
            connection.write(reply);
            connection.finish(ULONGLONG(kDeniedLinger.count()));
        },
        [pipe] { closeInstance(pipe); });
}

// Keeps one instance listening while fewer than kMaxClients callers are served, each on a place of its
// own, so that a caller holding its connection keeps nobody else waiting.
DWORD WINAPI pipeServerThread(LPVOID) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor,
                                                             nullptr))
        attributes.lpSecurityDescriptor = descriptor;
    const auto limits = defaultSessionLimits();
    const auto stopping = [] { return WaitForSingleObject(g_state.stopEvent, 0) == WAIT_OBJECT_0; };
    while (!stopping()) {
        HANDLE pipe = INVALID_HANDLE_VALUE;
        // Served and refused callers both hold instances of ours; neither kind can free a place here.
        g_state.clients->whileSettled([&](int served) {
            g_state.refusals->whileSettled([&](int refused) {
                // The first instance claims the name, so while anyone else holds it no client is served;
                // a later one joins an instance of ours that stays open meanwhile.
                const DWORD first = served + refused == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
                pipe = CreateNamedPipeW(kPipeName.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | first,
                                        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT |
                                            PIPE_REJECT_REMOTE_CLIENTS,
                                        PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0,
                                        attributes.lpSecurityDescriptor ? &attributes : nullptr);
            });
        });
        if (pipe == INVALID_HANDLE_VALUE) {
            WaitForSingleObject(g_state.stopEvent, kCreateRetryMs);
            continue;
        }
        if (!waitForClient(pipe)) {
            closeInstance(pipe);
            continue;
        }
        // Numbered as connected: the order the callers came in, whichever of them is read first.
        const auto arrival = g_state.handler->arrive();
        auto client = applicationClient(pipe, g_state.exeDirectory);
        if (!client) {
            refuse(pipe);
            continue;
        }
        Caller caller{arrival, std::move(client->user), std::move(client->process)};
        // With every place taken this caller waits here for one; no instance listens meanwhile, so later
        // callers find the pipe busy.
        while (g_state.clients->full() && !stopping())
            g_state.clients->waitForRoom(std::chrono::milliseconds(50));
        if (stopping()) {
            closeInstance(pipe);
            break;
        }
        g_state.clients->start(
            [pipe, limits, caller] {
                PipeConnection connection(pipe);
                serveConnection(connection, *g_state.handler, limits, caller);
                connection.finish(ULONGLONG(kReplyLinger.count()));
            },
            [pipe] { closeInstance(pipe); });
    }
    if (descriptor)
        LocalFree(descriptor);
    return 0;
}

void WINAPI serviceControlHandler(DWORD control) {
    if (control != SERVICE_CONTROL_STOP)
        return;
    reportStatus(SERVICE_STOP_PENDING, kStopWaitMs, 0, true);
    g_state.core->stop();
    SetEvent(g_state.stopEvent);
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    g_state.statusHandle = RegisterServiceCtrlHandlerW(kServiceNameW.c_str(), serviceControlHandler);
    if (!g_state.statusHandle)
        return;
    reportStatus(SERVICE_START_PENDING, kStopWaitMs, 0);
    g_state.exeDirectory = exeDirectory();
    g_state.stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_state.host = new Win32CoreHost(g_state.exeDirectory, TAVRIN_CORE_SHA256);
    g_state.core = new CoreController(*g_state.host);
    g_state.handler = new CommandHandler(*g_state.core, acceptableCoreConfig);
    g_state.clients = new ConnectionSlots(kMaxClients);
    g_state.refusals = new ConnectionSlots(kMaxRefusals);
    const HANDLE thread = CreateThread(nullptr, 0, pipeServerThread, nullptr, 0, nullptr);
    reportStatus(SERVICE_RUNNING, 0, SERVICE_ACCEPT_STOP);
    WaitForSingleObject(g_state.stopEvent, INFINITE);
    if (thread) {
        WaitForSingleObject(thread, kStopWaitMs);
        CloseHandle(thread);
    }
    g_state.core->stop();
    g_state.host->closeJob();
    reportStatus(SERVICE_STOPPED, 0, 0);
}

// Long enough for the service's own stop: the pipe thread and the core each get kStopWaitMs.
constexpr DWORD kRestartWaitMs = 4 * kStopWaitMs;

std::wstring configuredPath(SC_HANDLE service) {
    DWORD needed = 0;
    QueryServiceConfigW(service, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (needed == 0 || !QueryServiceConfigW(service, config, needed, &needed) || !config->lpBinaryPathName)
        return {};
    return config->lpBinaryPathName;
}

void stopAndWait(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status))
        return;
    const auto until = GetTickCount64() + kRestartWaitMs;
    while (status.dwCurrentState != SERVICE_STOPPED && GetTickCount64() < until) {
        Sleep(100);
        if (!QueryServiceStatus(service, &status))
            return;
    }
}

// The service runs its program and the core beside it as LocalSystem: both must be out of every
// other user's reach, also before an existing service is pointed at this copy. The program's final path
// is what was checked, so it is what the service is registered under, and the core beside it is the one
// the service runs: a link the program was started through may later point anywhere.
std::optional<std::wstring> installable() {
    const auto own = checkedProgram(exePath());
    const auto reason = own.reason.empty() ? checkedProgram(corePath(folderOf(own.path))).reason : own.reason;
    if (!reason.empty()) {
        const auto line = pipe::widen(pipe::kServiceProgram) + L": not installed: " + reason + L"\n";
        fputws(line.c_str(), stderr);
        return std::nullopt;
    }
    return own.path;
}

// An existing service is pointed at this program when it starts another one (the application moved or
// was installed again elsewhere): the service serves only the application beside its own image, so an old
// image would deny the new application. Its running instance is stopped so the new image starts.
int installService() {
    const auto own = installable();
    if (!own)
        return 3;
    const auto binaryPath = L"\"" + *own + L"\"";
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return 1;
    SC_HANDLE service = OpenServiceW(manager, kServiceNameW.c_str(), SERVICE_ALL_ACCESS);
    if (service) {
        if (CompareStringOrdinal(configuredPath(service).c_str(), -1, binaryPath.c_str(), -1, TRUE) !=
            CSTR_EQUAL) {
            if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                      binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr)) {
                CloseServiceHandle(service);
                CloseServiceHandle(manager);
                return 2;
            }
            stopAndWait(service);
        }
    } else {
        service = CreateServiceW(manager, kServiceNameW.c_str(), kDisplayNameW.c_str(), SERVICE_ALL_ACCESS,
                                 SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                 binaryPath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!service) {
            CloseServiceHandle(manager);
            return 2;
        }
    }
    StartServiceW(service, 0, nullptr);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return 0;
}

int uninstallService() {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return 1;
    if (const SC_HANDLE service = OpenServiceW(manager, kServiceNameW.c_str(), SERVICE_ALL_ACCESS)) {
        SERVICE_STATUS status{};
        ControlService(service, SERVICE_CONTROL_STOP, &status);
        DeleteService(service);
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return 0;
}

} // namespace
} // namespace tavrin::service

int wmain(int argc, wchar_t** argv) {
    using namespace tavrin::service;
    const std::wstring first = argc > 1 ? argv[1] : L"";
    if (first == L"--install")
        return installService();
    if (first == L"--uninstall")
        return uninstallService();
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(kServiceNameW.c_str()), serviceMain},
                                    {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) ? 0 : 1;
}
