// app.dll for the host's Wine test: the application library's entry with a plain message loop in place
// of the toolkit. It fills the host's window with a child content window, reports its first frame when
// that is first painted (or, with TAVRIN_TEST_FRAME=hold, when the registered message
// "TavrinTestFirstFrame" reaches the host's window), answers a close as the application's exit hook
// would (TAVRIN_TEST_CLOSE=refuse keeps the window), starts the command line TAVRIN_TEST_CHILD as a
// child process, and writes what it sees to library.log beside itself.

#include "host_entry.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// State shared by the window procedure, the hook and the entry, which have no other way to pass it
// on. tavrinAppMain sets the switches and the message number before the content window exists, so
// the first paint already finds them.
struct Library {
    TavrinHost* host = nullptr;
    HWND content = nullptr;
    // Set by the first reportFrame and not cleared again, so the host's show is called at most
    // once.
    bool framed = false;
    bool holdFrame = false;
    bool refuseClose = false;
    UINT frameMessage = 0;
    std::FILE* log = nullptr;
};

Library library;

// Flushes after each line, so the log can be read while the message loop still runs and keeps its
// lines if the process is killed. Without an open log it does nothing.
void note(const char* format, ...) {
    if (!library.log)
        return;
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(library.log, format, arguments);
    va_end(arguments);
    std::fputc('\n', library.log);
    std::fflush(library.log);
}

bool environmentIs(const char* name, const char* value) {
    const char* set = std::getenv(name);
    return set && std::strcmp(set, value) == 0;
}

// Reached from the first paint and from the registered message. The flag is set before show is
// called, so a paint that arrives during that call does not report again.
void reportFrame() {
    if (library.framed)
        return;
    library.framed = true;
    note("first frame");
    library.host->show(library.host->context, library.content);
}

LRESULT CALLBACK contentProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_PAINT) {
        PAINTSTRUCT paint;
        // BeginPaint also clears the update region; without it the system would go on sending
        // WM_PAINT.
        const HDC dc = BeginPaint(window, &paint);
        FillRect(dc, &paint.rcPaint, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
        EndPaint(window, &paint);
        if (!library.holdFrame)
            reportFrame();
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// Returns 1 with the result filled in for a message it answers itself, and 0 with the result
// untouched for the rest, including those it only logs.
int hook(void*, void* window, unsigned message, uintptr_t, intptr_t, intptr_t* result) {
    const HWND host = static_cast<HWND>(window);
    if (message == library.frameMessage) {
        reportFrame();
        *result = 1;
        return 1;
    }
    switch (message) {
    case WM_CLOSE:
        note("close iconic=%d %s", IsIconic(host) ? 1 : 0, library.refuseClose ? "refused" : "accepted");
        if (library.refuseClose) {
            *result = 0;
            return 1;
        }
        return 0;
    case WM_FONTCHANGE:
        note("font change");
        return 0;
    case WM_SETTINGCHANGE:
        note("setting change");
        return 0;
    default:
        return 0;
    }
}

void startChild() {
    const char* command = std::getenv("TAVRIN_TEST_CHILD");
    if (!command)
        return;
    // CreateProcessA takes a writable command line, so it gets a copy and not the environment's
    // own storage.
    std::string line(command);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // With no program name given, the first word of the line is the program, so a path with spaces
    // needs quotes.
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        note("child not started: %lu", GetLastError());
        return;
    }
    note("child %lu", process.dwProcessId);
    // Closing the handles does not end the child; it runs on, known by the id in the log.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

std::FILE* openLog() {
    HMODULE self = nullptr;
    // The address of this very function finds the library's module, where a null module name would
    // give the executable. The reference count is left alone, so nothing has to be released.
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const char*>(&openLog), &self);
    char path[MAX_PATH];
    const DWORD length = GetModuleFileNameA(self, path, MAX_PATH);
    // A path that does not fit comes back cut, with the buffer's size as its length, so MAX_PATH
    // counts as a failure too.
    if (length == 0 || length >= MAX_PATH)
        return nullptr;
    std::string file(path, length);
    file = file.substr(0, file.find_last_of('\\') + 1) + "library.log";
    return std::fopen(file.c_str(), "a");
}

// Which of the toolkit's load-path variables reached the library (in the system's environment or the C
// runtime's), and whether the process is elevated.
void noteToolkitLoadPaths() {
    std::string set;
    for (const char* name :
         {"QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QML_IMPORT_PATH", "QML2_IMPORT_PATH"}) {
        // Eight bytes are enough because only presence matters: for a longer value the call
        // returns the size it needs, which is not zero either. A variable set to nothing counts as
        // absent.
        char value[8];
        const char* runtime = std::getenv(name);
        if ((runtime && *runtime) || GetEnvironmentVariableA(name, value, sizeof value) != 0)
            set += (set.empty() ? "" : ",") + std::string(name);
    }
    HANDLE token = nullptr;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                          GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                          elevation.TokenIsElevated;
    if (token)
        CloseHandle(token);
    note("toolkit load paths %s elevated=%s", set.empty() ? "none" : set.c_str(), elevated ? "yes" : "no");
}

} // namespace

extern "C" __declspec(dllexport) int tavrinAppMain(int* argc, char** argv, TavrinHost* host) {
    library.log = openLog();
    library.host = host;
    library.holdFrame = environmentIs("TAVRIN_TEST_FRAME", "hold");
    library.refuseClose = environmentIs("TAVRIN_TEST_CLOSE", "refuse");
    library.frameMessage = RegisterWindowMessageW(L"TavrinTestFirstFrame");
    note("entry %lu argc=%d argv0=%s window=%s", GetCurrentProcessId(), *argc, argv[0],
         host->window ? "yes" : "no");
    noteToolkitLoadPaths();
    const HWND parent = static_cast<HWND>(host->window);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = contentProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"TavrinTestContent";
    RegisterClassW(&windowClass);
    RECT client{};
    GetClientRect(parent, &client);
    library.content =
        CreateWindowExW(0, windowClass.lpszClassName, L"", WS_CHILD | WS_VISIBLE, 0, 0, client.right,
                        client.bottom, parent, nullptr, windowClass.hInstance, nullptr);
    if (!library.content) {
        note("no content window");
        return 1;
    }
    // Installed once the content window exists, so a frame reported through the hook has a window
    // to hand to show.
    host->messageHook = &hook;
    host->hookContext = &library;
    startChild();
    MSG message;
    // Ends on WM_QUIT, which gives 0, and on an error, which gives -1.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    note("loop ended");
    std::fclose(library.log);
    return 0;
}
