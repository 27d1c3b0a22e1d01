#pragma once

// What a program with the administrators' rights takes from its environment, in plain Win32. The user's
// own programs can set the user's environment variables, and an elevated process inherits them: a
// module search path leading to the user's folders, a .NET profiler DLL, a temporary folder the user
// writes, a toolkit plugin folder. System programs therefore start with an environment block of their
// own, and the elevated host clears the toolkit's load paths before the application library loads.

#ifdef _WIN32

#include <string>
#include <vector>

namespace tavrin::win32 {

// Whether this process's token is elevated (runs with the administrators' rights).
bool processElevated();

// The environment a system program (reg.exe, net.exe, powershell.exe, pnputil.exe) starts with, as
// NAME=value entries: SystemRoot, windir, SystemDrive, PATH of the system's folders, PSModulePath of the
// system's own modules, and TEMP and TMP set to tempFolder. Nothing of this process's environment.
std::vector<std::wstring> systemProgramEnvironment(const std::wstring& tempFolder);

// The user's own temporary folder (GetTempPathW), without a trailing backslash; empty when unreadable.
std::wstring userTempFolder();

// The variables that make the toolkit load plugins and QML modules from a folder they name.
inline constexpr const wchar_t* kToolkitLoadPathVariables[] = {
    L"QT_PLUGIN_PATH", L"QT_QPA_PLATFORM_PLUGIN_PATH", L"QML_IMPORT_PATH", L"QML2_IMPORT_PATH"};

// Removes them from this process's environment, for the system and the C runtime alike.
void clearToolkitLoadPaths();

} // namespace tavrin::win32

#endif
