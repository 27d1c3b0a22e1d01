/*
 * Looks up a URL scheme's handler in the registry and hands URLs to the shell to open.
 */
#include "platform/win32/win32_url_opener.h"

#ifdef _WIN32

#include <windows.h>

#include <shellapi.h>

namespace tavrin::win32 {

bool schemeHasHandler(const std::wstring& scheme) {
    HKEY key = nullptr;
    if (scheme.empty() ||
        RegOpenKeyExW(HKEY_CLASSES_ROOT, scheme.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    // Only the presence of the value counts: its data is not requested, and a key without it is no
    // protocol.
    const bool isProtocol =
        RegQueryValueExW(key, L"URL Protocol", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return isProtocol;
}

bool openUrl(const std::wstring& url) {
    // Above 32 is success; the smaller values are the shell's error codes.
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    return result > 32;
}

} // namespace tavrin::win32

#endif
