// Looks at the host's window from outside under Wine and acts on it as the user and the system would.
// Commands are separated by "+" (a Wine start is slow); each answers with one line on standard output.
// Also the child process of the Wine test library ("sleep"), and the host's text conversion ("utf8").

#include "host_console.h"
#include "win32_window.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t kClass[] = L"RUNNER_WIN32_WINDOW";
constexpr wchar_t kTitle[] = L"Tavrin VPN";

// Class and title must both match. The search is made anew at each call, so polling notices a
// window that appears or goes.
HWND hostWindow() {
    return FindWindowW(kClass, kTitle);
}

// Counts top-level windows by class alone, hidden ones and other titles included, so a second host
// window shows as 2.
int windowsOfClass() {
    int count = 0;
    EnumWindows(
        [](HWND window, LPARAM counter) -> BOOL {
            wchar_t name[64];
            if (GetClassNameW(window, name, 64) && std::wcscmp(name, kClass) == 0)
                ++*reinterpret_cast<int*>(counter);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count;
}

// Polls up to seconds for the condition; its last answer.
template <typename Condition> bool waitFor(double seconds, Condition condition) {
    // Twenty tries a second, 50 ms apart: 10 seconds make 200 tries, and the time the condition
    // itself takes comes on top. The check after the loop covers the last sleep, and with 0
    // seconds it is the only one.
    for (int i = 0; i < int(seconds * 20); ++i) {
        if (condition())
            return true;
        Sleep(50);
    }
    return condition();
}

// The word "none" deletes the value, and deleting one that is not there returns false. Other text
// is read as a decimal number, so text without leading digits stores 0.
bool setDword(HKEY root, const wchar_t* key, const wchar_t* name, const char* value) {
    if (std::strcmp(value, "none") == 0)
        return RegDeleteKeyValueW(root, key, name) == ERROR_SUCCESS;
    const DWORD number = DWORD(std::strtoul(value, nullptr, 10));
    return RegSetKeyValueW(root, key, name, REG_DWORD, &number, sizeof number) == ERROR_SUCCESS;
}

std::string versionString(const std::vector<char>& info, const char* name) {
    char* text = nullptr;
    UINT length = 0;
    // Only this one string table is asked, so strings kept under another language or code page
    // come back as "?".
    const std::string path = std::string("\\StringFileInfo\\040904b0\\") + name;
    if (!VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&text), &length) || !length)
        return "?";
    // The text points into info and its length can include the terminator, so it is copied up to
    // the first null.
    return std::string(text, strnlen(text, length));
}

// Builds one line: the four version strings or "no version", then a yes or no for each wanted
// piece of the manifest, in the order of the list below, then the icon. A file that cannot be
// loaded ends the line early.
std::string resources(const wchar_t* program) {
    std::string out;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(program, &ignored);
    std::vector<char> info(size);
    if (size && GetFileVersionInfoW(program, 0, size, info.data()))
        out = versionString(info, "FileVersion") + " " + versionString(info, "ProductVersion") + " " +
              versionString(info, "ProductName") + " " + versionString(info, "OriginalFilename");
    else
        out = "no version";
    // Mapped as data, so none of the program's code runs and its imports are not resolved.
    const HMODULE image =
        LoadLibraryExW(program, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!image)
        return out + "; not loadable";
    std::string manifest;
    if (const HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        const char* text = static_cast<const char*>(LockResource(LoadResource(image, found)));
        // Resource data carries no terminator, so the length comes from SizeofResource. The copy
        // outlives FreeLibrary. If no manifest is found the string stays empty and each wanted
        // piece answers "no".
        manifest.assign(text, SizeofResource(image, found));
    }
    out += ";";
    for (const char* wanted :
         {"level=\"asInvoker\"", ">PerMonitorV2<", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
        out += manifest.find(wanted) != std::string::npos ? " yes" : " no";
    out += FindResourceW(image, MAKEINTRESOURCEW(101), MAKEINTRESOURCEW(14)) ? "; icon 101" : "; no icon 101";
    FreeLibrary(image);
    return out;
}

std::string utf8Cases() {
    using tavrin::host::WideToUtf8;
    std::string out;
    // One, two and four bytes of UTF-8; the last character is a surrogate pair in the wide string,
    // so pairs are covered as well.
    out += WideToUtf8(L"a\u00e9\U0001F600") == "a\xc3\xa9\xf0\x9f\x98\x80" ? "converted" : "not converted";
    // Spelled out as an array because a lone surrogate cannot be written as a universal character
    // name in a literal.
    const wchar_t unpaired[] = {L'a', wchar_t(0xD800), L'b', 0};
    out += WideToUtf8(unpaired).empty() ? "; unpaired refused" : "; unpaired let through";
    out += WideToUtf8(nullptr).empty() && WideToUtf8(L"").empty() ? "; none empty" : "; none not empty";
    // Each x is one byte in UTF-8, so a complete conversion reports 40000 and a cut one reports
    // less.
    const std::wstring longText(40000, L'x');
    out += "; " + std::to_string(WideToUtf8(longText.c_str()).size());
    return out;
}

// One command: argv[0] and its arguments, argc of them.
int run(int argc, wchar_t** argv) {
    const std::wstring command = argc > 0 ? argv[0] : L"";
    // Counts the command itself as 1, so in "alive 1234 500" argument(2) is "1234" and argument(3)
    // is "500". A missing argument reads as empty text, which the number conversions turn into 0.
    const auto argument = [&](int i) { return argc > i - 1 ? argv[i - 1] : L""; };
    const auto narrow = [&](int i) { return tavrin::host::WideToUtf8(argument(i)); };
    // Looked up once per command. Branches above the "no window" test work without a window, and
    // those below it rely on a non-null one. The waiting commands search again on each try, since
    // this handle would go stale.
    const HWND window = hostWindow();
    if (command == L"sleep") {
        Sleep(INFINITE);
    } else if (command == L"wait-window") {
        std::puts(waitFor(20, [] { return hostWindow() != nullptr; }) ? "found" : "none");
    } else if (command == L"wait-opaque") {
        // A window that does not exist yet counts as not opaque, so the wait covers its creation
        // too.
        const bool opaque = waitFor(10, [] {
            const HWND window = hostWindow();
            return window && !(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_LAYERED);
        });
        std::puts(opaque ? "opaque" : "not opaque");
    } else if (command == L"wait-gone") {
        std::puts(waitFor(20, [] { return hostWindow() == nullptr; }) ? "gone" : "still there");
    } else if (command == L"resources") {
        std::puts(resources(argument(2)).c_str());
    } else if (command == L"utf8") {
        std::puts(utf8Cases().c_str());
    } else if (command == L"theme") {
        std::puts(setDword(HKEY_CURRENT_USER,
                           L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                           L"AppsUseLightTheme", narrow(2).c_str())
                      ? "set"
                      : "not set");
    } else if (command == L"scaled") {
        // The host's own placement at a DPI: (10, 10) 826 x 532 in units of 96 DPI, in device pixels.
        const auto placed = tavrin::host::scaledPlacement({10, 10}, {826, 532},
                                                          unsigned(std::wcstoul(argument(2), nullptr, 10)));
        std::printf("(%d, %d) %d x %d\n", placed.origin.x, placed.origin.y, placed.size.width,
                    placed.size.height);
    } else if (command == L"dpi") {
        std::puts(setDword(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"LogPixels", narrow(2).c_str())
                      ? "set"
                      : "not set");
    } else if (command == L"alive") {
        const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(std::wcstoul(argument(2), nullptr, 10)));
        // The third argument is a time in milliseconds: a wait that runs out means the process is
        // still there. One that cannot be opened is reported as gone.
        const bool alive =
            process && WaitForSingleObject(process, std::wcstoul(argument(3), nullptr, 10)) == WAIT_TIMEOUT;
        if (process)
            CloseHandle(process);
        std::puts(alive ? "alive" : "gone");
    } else if (command == L"kill") {
        const HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                           DWORD(std::wcstoul(argument(2), nullptr, 10)));
        // TerminateProcess only starts the ending, so the wait of up to 10 seconds confirms it
        // before "killed" is printed.
        const bool killed =
            process && TerminateProcess(process, 9) && WaitForSingleObject(process, 10000) == WAIT_OBJECT_0;
        if (process)
            CloseHandle(process);
        std::puts(killed ? "killed" : "not killed");
    } else if (!window) {
        // Without a window, an unknown command ends here as well, with status 1 and not 2.
        std::puts("no window");
        return 1;
    } else if (command == L"place") {
        RECT frame{};
        GetWindowRect(window, &frame);
        std::printf("(%ld, %ld) %ld x %ld\n", frame.left, frame.top, frame.right - frame.left,
                    frame.bottom - frame.top);
    } else if (command == L"alpha") {
        BYTE alpha = 0;
        DWORD flags = 0;
        // The style is tested first, so the last answer is left for a layered window whose
        // attributes cannot be read or do not use alpha.
        if (!(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_LAYERED))
            std::puts("opaque");
        else if (GetLayeredWindowAttributes(window, nullptr, &alpha, &flags) && (flags & LWA_ALPHA))
            std::printf("alpha %u\n", alpha);
        else
            std::puts("layered without alpha");
    } else if (command == L"class") {
        // The whole style is compared, so one additional bit already gives "other style".
        const ULONG_PTR style = GetClassLongPtrW(window, GCL_STYLE);
        // Wine keeps a class's icon and cursor in the process that registered it, out of reach from here.
        std::printf("%s, %s\n", style == (CS_HREDRAW | CS_VREDRAW) ? "redraw" : "other style",
                    GetClassLongPtrW(window, GCLP_HBRBACKGROUND) ? "brush" : "no brush");
    } else if (command == L"state") {
        std::printf("windows %d, %s, %s, %s\n", windowsOfClass(),
                    IsWindowVisible(window) ? "visible" : "hidden",
                    IsIconic(window) ? "minimised" : "not minimised",
                    GetForegroundWindow() == window ? "in front" : "not in front");
    } else if (command == L"focus") {
        // Focus is kept per thread and GetFocus would only tell of the probe's own, so the
        // window's thread is asked. The call fails unless cbSize is set.
        GUITHREADINFO thread{};
        thread.cbSize = sizeof thread;
        const bool read = GetGUIThreadInfo(GetWindowThreadProcessId(window, nullptr), &thread);
        std::puts(read && thread.hwndFocus && thread.hwndFocus == GetWindow(window, GW_CHILD)
                      ? "the content has the focus"
                      : "the focus is elsewhere");
    } else if (command == L"minimise") {
        ShowWindow(window, SW_MINIMIZE);
        std::puts(waitFor(5, [window] { return IsIconic(window) != 0; }) ? "minimised" : "not minimised");
    } else if (command == L"front-other") {
        // Something else takes the foreground, so that bringing the window forward shows.
        SetForegroundWindow(GetDesktopWindow());
        std::puts("done");
    } else if (command == L"close") {
        // Posted, so the probe does not wait for the host to decide; "wait-gone" shows whether the
        // window really closed.
        PostMessageW(window, WM_CLOSE, 0, 0);
        std::puts("posted");
    } else if (command == L"frame") {
        // Registering the same text gives the same message number in both processes.
        PostMessageW(window, RegisterWindowMessageW(L"TavrinTestFirstFrame"), 0, 0);
        std::puts("posted");
    } else if (command == L"font-change") {
        // Sent, so the host's window procedure has finished with the message before the answer is
        // printed.
        SendMessageW(window, WM_FONTCHANGE, 0, 0);
        std::puts("sent");
    } else if (command == L"setting") {
        DWORD_PTR ignored = 0;
        // The timeout keeps a hung host from holding up the probe, and "sent" is printed either
        // way.
        SendMessageTimeoutW(window, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(argument(2)),
                            SMTO_ABORTIFHUNG, 5000, &ignored);
        std::puts("sent");
    } else if (command == L"colorization") {
        SendMessageW(window, WM_DWMCOLORIZATIONCOLORCHANGED, 0, 0);
        std::puts("sent");
    } else if (command == L"minmax") {
        MINMAXINFO limits{};
        SendMessageW(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
        std::printf("%ld x %ld\n", limits.ptMinTrackSize.x, limits.ptMinTrackSize.y);
    } else if (command == L"resize") {
        // The size given is that of the outer window, frame included; the position zeros are
        // ignored because of SWP_NOMOVE.
        SetWindowPos(window, nullptr, 0, 0, std::wcstol(argument(2), nullptr, 10),
                     std::wcstol(argument(3), nullptr, 10), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
        RECT client{};
        RECT content{};
        GetClientRect(window, &client);
        GetWindowRect(GetWindow(window, GW_CHILD), &content);
        // The content's rectangle is in screen coordinates, so its size is a difference, while the
        // client rectangle starts at 0 and its right and bottom are already sizes.
        const long width = content.right - content.left;
        const long height = content.bottom - content.top;
        if (width == client.right && height == client.bottom)
            std::puts("the content fills the client area");
        else
            std::printf("client %ld x %ld, content %ld x %ld\n", client.right, client.bottom, width, height);
    } else {
        std::puts("unknown command");
        return 2;
    }
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    int status = 0;
    // For "state + close", first is 1 and end stops at 2, the "+"; the next round starts at 3 and
    // ends at 4, which is argc.
    for (int first = 1, end = 1; first < argc; first = end + 1) {
        end = first;
        while (end < argc && std::wcscmp(argv[end], L"+") != 0)
            ++end;
        // Keeps the highest status, so a later success does not hide an earlier failure.
        status = std::max(status, run(end - first, argv + first));
    }
    std::fflush(stdout);
    return status;
}
