#include "platform/win32/win32_locked_file.h"

#ifdef _WIN32

#include <windows.h>

#include <vector>

namespace tavrin::win32 {

namespace {
constexpr DWORD kChunk = 1 << 20;
}

void* openLockedFile(const std::wstring& path) {
    // Readers may share it; writers and deleters (a rename over it included) are refused.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

bool readLockedFile(void* file, const std::function<void(const char* data, std::size_t size)>& sink) {
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
        return false;
    std::vector<char> buffer(kChunk);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), kChunk, &got, nullptr))
            return false;
        if (got == 0)
            return true;
        sink(buffer.data(), got);
    }
}

void closeLockedFile(void* file) {
    if (file)
        CloseHandle(file);
}

} // namespace tavrin::win32

#endif
