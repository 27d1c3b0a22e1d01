#pragma once

// The system folder (System32), in plain Win32.

#ifdef _WIN32

#include <string>

namespace tavrin::win32 {

// Its full path without a trailing backslash; empty when it cannot be read.
std::wstring systemDirectory();

} // namespace tavrin::win32

#endif
