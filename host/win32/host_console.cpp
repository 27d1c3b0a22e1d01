/*
 * Gives the program a console for its output and its arguments as UTF-8. attachConsole tries the
 * parent's console first and allocates a new one only under a debugger; either way reopenOnConsole
 * redirects the C streams. Arguments pass through WideToUtf8, which gives an empty string, not a
 * partial one, when a conversion fails.
 */
#include "host_console.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <io.h>
#include <iostream>

namespace tavrin::host {

namespace {

constexpr std::size_t kMaxConvertedLength = 32767;

// Whether the handle leads to a console, file or pipe (a program of the window subsystem gets none).
bool leadsSomewhere(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    return handle && handle != INVALID_HANDLE_VALUE && GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

void reopenOnConsole(bool onlyUnconnected) {
    // Each stream is judged on its own: with output sent to a file and error leading nowhere, only
    // error moves to the console.
    if (!onlyUnconnected || !leadsSomewhere(STD_OUTPUT_HANDLE)) {
        if (!std::freopen("CONOUT$", "w", stdout))
            _dup2(_fileno(stdout), 1);
    }
    if (!onlyUnconnected || !leadsSomewhere(STD_ERROR_HANDLE)) {
        if (!std::freopen("CONOUT$", "w", stderr))
            _dup2(_fileno(stdout), 2);
    }
    // The C++ streams follow the C ones onto the console.
    std::ios::sync_with_stdio();
}

} // namespace

void attachConsole() {
    if (AttachConsole(ATTACH_PARENT_PROCESS))
        reopenOnConsole(true); // a redirected output stays where it was sent
    else if (IsDebuggerPresent())
        OpenDebugConsole();
}

void OpenDebugConsole() {
    if (!AllocConsole())
        return;
    reopenOnConsole(false);
}

std::vector<std::string> ProgramArguments() {
    std::vector<std::string> arguments;
    int count = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!split)
        return arguments;
    // Index 0 is the program itself. An argument that cannot be converted stays in the list as an
    // empty string, so those after it keep their positions.
    for (int i = 1; i < count; ++i)
        arguments.push_back(WideToUtf8(split[i]));
    LocalFree(split);
    return arguments;
}

std::string WideToUtf8(const wchar_t* text) {
    if (!text)
        return {};
    const int length = static_cast<int>(wcsnlen(text, kMaxConvertedLength));
    if (length == 0)
        return {};
    // This call only measures. As an explicit length is passed, the size counts no terminating
    // null, and the string gets exactly the converted bytes. A lone surrogate makes the call
    // return 0.
    const int size =
        WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string converted(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, length, converted.data(), size, nullptr,
                            nullptr) != size)
        return {};
    return converted;
}

void say(const char* format, ...) {
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    // Longer text is cut to 1023 bytes and still terminated.
    std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    std::fprintf(stderr, "tavrin_vpn: %s\n", line);
    std::fflush(stderr);
}

} // namespace tavrin::host
