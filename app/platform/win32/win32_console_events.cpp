#include "platform/win32/win32_console_events.h"

#ifdef _WIN32

#include <windows.h>

#include <atomic>
#include <utility>

namespace tavrin::win32 {

namespace {

struct ConsoleExitState {
    ConsoleExitRequest request;
    DWORD endingWaitMs;
    HANDLE prepared; // manual reset, set once the preparation has ended
    std::atomic<bool> requested{false};
};

// Lives for the life of the process: the system may call the handler until the very end.
std::atomic<ConsoleExitState*> g_state{nullptr};

const char* eventName(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
        return "CTRL_C_EVENT";
    case CTRL_BREAK_EVENT:
        return "CTRL_BREAK_EVENT";
    case CTRL_CLOSE_EVENT:
        return "CTRL_CLOSE_EVENT";
    case CTRL_LOGOFF_EVENT:
        return "CTRL_LOGOFF_EVENT";
    case CTRL_SHUTDOWN_EVENT:
        return "CTRL_SHUTDOWN_EVENT";
    }
    return nullptr;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
    return answerConsoleEvent(type);
}

} // namespace

int answerConsoleEvent(unsigned long type) {
    ConsoleExitState* state = g_state.load();
    const char* name = eventName(DWORD(type));
    if (!state || !name)
        return FALSE;
    // One request per process; a request nobody took leaves the next event its turn.
    if (!state->requested.exchange(true) && !state->request(name)) {
        state->requested = false;
        return FALSE;
    }
    const bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (ending)
        WaitForSingleObject(state->prepared, state->endingWaitMs);
    return TRUE;
}

bool installConsoleExitHandler(ConsoleExitRequest request, std::chrono::milliseconds endingWait) {
    if (g_state.load())
        return false;
    const HANDLE prepared = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!prepared)
        return false;
    auto* state = new ConsoleExitState{std::move(request), DWORD(endingWait.count()), prepared};
    ConsoleExitState* none = nullptr;
    if (!g_state.compare_exchange_strong(none, state)) {
        CloseHandle(prepared);
        delete state;
        return false;
    }
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != FALSE;
}

void consoleExitPrepared() {
    if (ConsoleExitState* state = g_state.load())
        SetEvent(state->prepared);
}

} // namespace tavrin::win32

#endif
