#pragma once

// Conversions between UTF-16 and the code pages Windows programs write in, in plain Win32.

#ifdef _WIN32

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::win32 {

// The machine's OEM code page, the one console programs write into a pipe.
unsigned oemCodePage();

// bytes of codePage (0: the ANSI code page) as UTF-16; bytes the page cannot map become U+FFFD. Absent
// when the system cannot convert with that page.
std::optional<std::wstring> decodeCodePage(std::string_view bytes, unsigned codePage);

// text in codePage (0: the ANSI code page); characters the page lacks become '?'. Absent when the
// system cannot convert with that page.
std::optional<std::string> encodeCodePage(std::wstring_view text, unsigned codePage);

} // namespace tavrin::win32

#endif
