#pragma once

// Text in the code pages Windows programs write their output in. A console program such as reg.exe
// writes in the OEM code page (866 on a Russian system, 437 on an American one), which is neither UTF-8
// nor the ANSI code page that Qt's local 8-bit encoding stands for on Windows.

#include <QByteArray>
#include <QString>

namespace tavrin {

// Windows code page numbers; 0 is the system's local 8-bit encoding (the ANSI code page on Windows).
inline constexpr unsigned kLocalCodePage = 0;
inline constexpr unsigned kUtf8CodePage = 65001;

// The OEM code page of this machine: GetOEMCP on Windows; UTF-8 elsewhere, where console programs
// write in the locale's encoding.
unsigned oemCodePage();

// bytes as text of codePage; bytes the page cannot map become U+FFFD. A page this system cannot decode
// is read as the local 8-bit encoding.
QString decodeCodePage(const QByteArray& bytes, unsigned codePage);
// text in codePage; characters the page lacks become '?', as a Windows program writes them.
QByteArray encodeCodePage(const QString& text, unsigned codePage);

} // namespace tavrin
