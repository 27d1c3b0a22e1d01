/*
 * Resolves a path by opening it and asking the system for the name behind the handle.
 */
#include "platform/win32/win32_final_path.h"

#ifdef _WIN32

#include <windows.h>

#include <vector>

namespace tavrin::win32 {

std::wstring finalPath(const std::wstring& path, unsigned long& error) {
    // Access 0 asks for no right to the contents, and full sharing avoids conflicts with other
    // openers; the backup flag is what lets a folder be opened.
    const HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return {};
    }
    std::wstring final = finalPathOf(handle, error);
    CloseHandle(handle);
    return final;
}

std::wstring finalPathOf(void* handle, unsigned long& error) {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED);
    // On success n excludes the terminator and is below the size; a short buffer yields the needed
    // size instead, so one retry follows.
    if (n >= buffer.size()) {
        buffer.resize(n + 1);
        n = GetFinalPathNameByHandleW(handle, buffer.data(), DWORD(buffer.size()), FILE_NAME_NORMALIZED);
    }
    error = GetLastError();
    if (n == 0 || n >= buffer.size())
        return {};
    return std::wstring(buffer.data(), n);
}

} // namespace tavrin::win32

#endif
