#pragma once

// URLs handed to the application the system has for their scheme, in plain Win32.

#ifdef _WIN32

#include <string>

namespace tavrin::win32 {

// Whether the scheme's class key says it is a URL protocol, that is some application takes its URLs.
bool schemeHasHandler(const std::wstring& scheme);

// Hands url to that application through the shell; false when the shell could not.
bool openUrl(const std::wstring& url);

} // namespace tavrin::win32

#endif
