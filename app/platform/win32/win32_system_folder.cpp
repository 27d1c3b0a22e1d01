/*
 * Asks for the system folder with a buffer that is enlarged once if the path does not fit.
 */
#include "platform/win32/win32_system_folder.h"

#ifdef _WIN32

#include <windows.h>

#include <vector>

namespace tavrin::win32 {

std::wstring systemDirectory() {
    std::vector<wchar_t> buffer(MAX_PATH);
    UINT n = GetSystemDirectoryW(buffer.data(), UINT(buffer.size()));
    // A size that is too small returns the length needed, terminator included; a success returns
    // less than the capacity.
    if (n >= buffer.size()) {
        buffer.resize(n);
        n = GetSystemDirectoryW(buffer.data(), UINT(buffer.size()));
    }
    if (n == 0 || n >= buffer.size())
        return {};
    std::wstring path(buffer.data(), n);
    while (!path.empty() && path.back() == L'\\')
        path.pop_back();
    return path;
}

} // namespace tavrin::win32

#endif
