/*
 * Compares the image a process runs from with an expected path, and reads the account it runs as.
 * The overload taking an id opens the process, passes the handle to the other overload and closes
 * it again. That one compares the paths as written first and resolves links only when they differ.
 */
#include "platform/win32/win32_process_image.h"

#ifdef _WIN32

#include "platform/win32/win32_final_path.h"

#include <windows.h>

#include <sddl.h>

#include <vector>

namespace tavrin::win32 {

namespace {

bool samePath(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), int(a.size()), b.c_str(), int(b.size()), TRUE) == CSTR_EQUAL;
}

} // namespace

bool processImageIs(unsigned long processId, const std::wstring& expected) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(processId));
    if (!process)
        return false;
    const bool known = processImageIs(static_cast<void*>(process), expected);
    CloseHandle(process);
    return known;
}

std::wstring processUserSid(void* process) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(static_cast<HANDLE>(process), TOKEN_QUERY, &token))
        return {};
    DWORD needed = 0;
    // Without a buffer this call fails as expected and only puts the size in needed; if that stays
    // 0, the SID is returned empty.
    GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    std::wstring sid;
    LPWSTR text = nullptr;
    if (needed && GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed) &&
        ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
        // Copied first, since the text belongs to the system's local heap and is freed next.
        sid = text;
        LocalFree(text);
    }
    CloseHandle(token);
    return sid;
}

bool processImageIs(void* process, const std::wstring& expected) {
    wchar_t buffer[MAX_PATH * 4];
    DWORD size = DWORD(std::size(buffer));
    if (!QueryFullProcessImageNameW(static_cast<HANDLE>(process), 0, buffer, &size))
        return false;
    const std::wstring image(buffer, size);
    if (samePath(image, expected))
        return true;
    // A program started through a link is named by the link, and a service is registered under the
    // path its install resolved: both sides are compared as the system resolves them.
    unsigned long error = 0;
    const std::wstring finalImage = finalPath(image, error);
    // Two empty paths would compare equal, so an empty resolved image is refused before the
    // comparison.
    return !finalImage.empty() && samePath(finalImage, finalPath(expected, error));
}

} // namespace tavrin::win32

#endif
