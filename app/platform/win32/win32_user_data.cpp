/*
 * Passes byte buffers through the system's encryption, copies each result out of the buffer the
 * system allocated into a vector, and gives that buffer back with LocalFree. Prompts are forbidden
 * both ways, so a call that would need one fails instead of waiting.
 */
#include "platform/win32/win32_user_data.h"

#ifdef _WIN32

#include <windows.h>

#include <dpapi.h>

namespace tavrin::win32 {

std::optional<std::vector<char>> protectForUser(const char* data, std::size_t size, unsigned long& error) {
    DATA_BLOB in{DWORD(size), reinterpret_cast<BYTE*>(const_cast<char*>(data))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
        // Read at once, before another system call can replace the code; on success error is left
        // as it was.
        error = GetLastError();
        return std::nullopt;
    }
    std::vector<char> result(reinterpret_cast<const char*>(out.pbData),
                             reinterpret_cast<const char*>(out.pbData) + out.cbData);
    LocalFree(out.pbData);
    return result;
}

std::optional<std::vector<char>> unprotectForUser(const char* blob, std::size_t size) {
    DATA_BLOB in{DWORD(size), reinterpret_cast<BYTE*>(const_cast<char*>(blob))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return std::nullopt;
    std::vector<char> result(reinterpret_cast<const char*>(out.pbData),
                             reinterpret_cast<const char*>(out.pbData) + out.cbData);
    // This buffer holds the plain data, and freeing it would not erase it. The returned vector is
    // one more plain copy, left for the caller to clear with wipe().
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

void wipe(std::vector<char>& bytes) {
    SecureZeroMemory(bytes.data(), bytes.size());
}

} // namespace tavrin::win32

#endif
