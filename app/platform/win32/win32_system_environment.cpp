/*
 * Builds the block for system programs from the Windows folder the system reports, so that the
 * only outside value in it is the caller's tempFolder. The rest reads this process's own state,
 * its elevation and temporary folder, or removes variables from its environment.
 */
#include "platform/win32/win32_system_environment.h"

#ifdef _WIN32

#include <windows.h>

#include <cstdlib>

namespace tavrin::win32 {

namespace {

std::wstring withoutTrailingBackslash(std::wstring path) {
    while (path.size() > 3 && path.back() == L'\\')
        path.pop_back();
    return path;
}

// The Windows folder itself (not a user's private one on a terminal server); C:\Windows when unreadable.
std::wstring windowsFolder() {
    wchar_t buffer[MAX_PATH];
    const UINT n = GetSystemWindowsDirectoryW(buffer, UINT(std::size(buffer)));
    // When the buffer is too small the call returns the size needed, so n at or above the capacity
    // means the buffer holds no usable path.
    if (n == 0 || n >= std::size(buffer))
        return L"C:\\Windows";
    return withoutTrailingBackslash(std::wstring(buffer, n));
}

} // namespace

bool processElevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) != 0;
    CloseHandle(token);
    return read && elevation.TokenIsElevated != 0;
}

std::vector<std::wstring> systemProgramEnvironment(const std::wstring& tempFolder) {
    const std::wstring windows = windowsFolder();
    const std::wstring system = windows + L"\\System32";
    const std::wstring powerShell = system + L"\\WindowsPowerShell\\v1.0";
    // With C:\Windows the first two characters give SystemDrive=C: and PATH begins with
    // C:\Windows\System32.
    std::vector<std::wstring> block = {
        L"SystemRoot=" + windows,
        L"windir=" + windows,
        L"SystemDrive=" + windows.substr(0, 2),
        L"PATH=" + system + L";" + windows + L";" + system + L"\\Wbem;" + powerShell,
        L"PSModulePath=" + powerShell + L"\\Modules",
    };
    // An empty tempFolder leaves both names out of the block instead of setting them to nothing.
    if (!tempFolder.empty()) {
        block.push_back(L"TEMP=" + tempFolder);
        block.push_back(L"TMP=" + tempFolder);
    }
    return block;
}

std::wstring userTempFolder() {
    wchar_t buffer[MAX_PATH + 1];
    const DWORD n = GetTempPathW(DWORD(std::size(buffer)), buffer);
    if (n == 0 || n >= std::size(buffer))
        return {};
    return withoutTrailingBackslash(std::wstring(buffer, n));
}

void clearToolkitLoadPaths() {
    for (const wchar_t* name : kToolkitLoadPathVariables) {
        SetEnvironmentVariableW(name, nullptr);
        // The C runtime keeps a copy of its own, which getenv reads; an empty value removes the entry.
        _wputenv_s(name, L"");
    }
}

} // namespace tavrin::win32

#endif
