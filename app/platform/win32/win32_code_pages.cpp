/*
 * Each conversion asks the system for the output length first, then converts into a buffer of
 * exactly that size.
 */
#include "platform/win32/win32_code_pages.h"

#ifdef _WIN32

#include <windows.h>

namespace tavrin::win32 {

unsigned oemCodePage() {
    return GetOEMCP();
}

std::optional<std::wstring> decodeCodePage(std::string_view bytes, unsigned codePage) {
    // The system call rejects a length of zero, so without this check empty input would come back
    // as absent instead of as an empty string.
    if (bytes.empty())
        return std::wstring();
    const int length = MultiByteToWideChar(codePage, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    if (length <= 0)
        return std::nullopt;
    std::wstring text(std::size_t(length), L'\0');
    // The byte count is passed explicitly, so the input needs no terminator and none ends up in
    // the result.
    if (MultiByteToWideChar(codePage, 0, bytes.data(), int(bytes.size()), text.data(), length) != length)
        return std::nullopt;
    return text;
}

std::optional<std::string> encodeCodePage(std::wstring_view text, unsigned codePage) {
    if (text.empty())
        return std::string();
    const int length =
        WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return std::nullopt;
    std::string bytes(std::size_t(length), '\0');
    if (WideCharToMultiByte(codePage, 0, text.data(), int(text.size()), bytes.data(), length, nullptr,
                            nullptr) != length)
        return std::nullopt;
    return bytes;
}

} // namespace tavrin::win32

#endif
