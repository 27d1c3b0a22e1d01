#pragma once

// The path a file really has, every link and junction on the way resolved as the system resolves them
// when it opens the file, in plain Win32.

#ifdef _WIN32

#include <string>

namespace tavrin::win32 {

// As GetFinalPathNameByHandleW gives it, with its \\?\ prefix; empty when the file cannot be opened or
// its path not read, with the system's error code in error.
std::wstring finalPath(const std::wstring& path, unsigned long& error);
// The same for a file or folder already open (a HANDLE).
std::wstring finalPathOf(void* handle, unsigned long& error);

} // namespace tavrin::win32

#endif
