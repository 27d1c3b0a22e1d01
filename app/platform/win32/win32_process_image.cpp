#include "platform/win32/win32_process_image.h"

#ifdef _WIN32

#include <windows.h>

namespace tavrin::win32 {

bool processImageIs(unsigned long processId, const std::wstring& expected) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(processId));
    if (!process)
        return false;
    const bool known = processImageIs(static_cast<void*>(process), expected);
    CloseHandle(process);
    return known;
}

bool processImageIs(void* process, const std::wstring& expected) {
    wchar_t image[MAX_PATH * 4];
    DWORD size = DWORD(std::size(image));
    const bool known = QueryFullProcessImageNameW(static_cast<HANDLE>(process), 0, image, &size) != 0;
    return known &&
           CompareStringOrdinal(image, int(size), expected.c_str(), int(expected.size()), TRUE) == CSTR_EQUAL;
}

} // namespace tavrin::win32

#endif
