#include "platform/win32/win32_process_image.h"

#ifdef _WIN32

#include "platform/win32/win32_final_path.h"

#include <windows.h>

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
    return !finalImage.empty() && samePath(finalImage, finalPath(expected, error));
}

} // namespace tavrin::win32

#endif
