/*
 * Keeps files open under a restrictive share mode, so that their contents hold still while the
 * handle lives. Opening and creating both return a handle, or null on failure, which the caller
 * passes to closeLockedFile.
 */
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
    // Rewinds first, so the same handle can be read in full more than once.
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
        return false;
    std::vector<char> buffer(kChunk);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer.data(), kChunk, &got, nullptr))
            return false;
        // A successful read of zero bytes marks the end of the file; sink may already have
        // received data when a later read fails.
        if (got == 0)
            return true;
        sink(buffer.data(), got);
    }
}

void* createLockedFile(const std::wstring& path, const char* data, std::size_t size) {
    // A new file only: one that a link or another program put at the path is never written through.
    DeleteFileW(path.c_str());
    // CREATE_NEW fails if something reappears at the path after the deletion.
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return nullptr;
    bool written = true;
    while (written && size > 0) {
        DWORD wrote = 0;
        const DWORD chunk = size > kChunk ? kChunk : DWORD(size);
        // A write of zero bytes counts as failure, otherwise the loop could run forever.
        written = WriteFile(file, data, chunk, &wrote, nullptr) && wrote > 0;
        data += wrote;
        size -= wrote;
    }
    if (written && FlushFileBuffers(file))
        return file;
    // The handle does not share deletion, so it must be closed before the partial file can be
    // removed.
    CloseHandle(file);
    DeleteFileW(path.c_str());
    return nullptr;
}

bool isReparsePoint(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A path whose attributes cannot be read, a missing one included, gives false.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void closeLockedFile(void* file) {
    if (file)
        CloseHandle(file);
}

} // namespace tavrin::win32

#endif
