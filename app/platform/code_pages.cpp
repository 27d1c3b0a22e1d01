#include "platform/code_pages.h"

#include <QList>
#include <QStringConverter>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace tavrin {

#ifdef Q_OS_WIN

unsigned oemCodePage() {
    return GetOEMCP();
}

QString decodeCodePage(const QByteArray& bytes, unsigned codePage) {
    if (bytes.isEmpty())
        return QString();
    const UINT page = codePage == kLocalCodePage ? CP_ACP : codePage;
    const int length = MultiByteToWideChar(page, 0, bytes.constData(), int(bytes.size()), nullptr, 0);
    if (length <= 0)
        return QString::fromLocal8Bit(bytes);
    QString text(length, Qt::Uninitialized);
    MultiByteToWideChar(page, 0, bytes.constData(), int(bytes.size()),
                        reinterpret_cast<wchar_t*>(text.data()), length);
    return text;
}

QByteArray encodeCodePage(const QString& text, unsigned codePage) {
    if (text.isEmpty())
        return QByteArray();
    const UINT page = codePage == kLocalCodePage ? CP_ACP : codePage;
    const auto* wide = reinterpret_cast<const wchar_t*>(text.utf16());
    const int length = WideCharToMultiByte(page, 0, wide, int(text.size()), nullptr, 0, nullptr, nullptr);
    if (length <= 0)
        return text.toLocal8Bit();
    QByteArray bytes(length, Qt::Uninitialized);
    WideCharToMultiByte(page, 0, wide, int(text.size()), bytes.data(), length, nullptr, nullptr);
    return bytes;
}

#else

namespace {

// Qt's converters by the name ICU knows the page under ("cp866", "cp437", "cp1251" ...); invalid when
// this Qt has no converter for it.
QByteArray converterName(unsigned codePage) {
    return QByteArrayLiteral("cp") + QByteArray::number(codePage);
}

} // namespace

unsigned oemCodePage() {
    return kUtf8CodePage;
}

QString decodeCodePage(const QByteArray& bytes, unsigned codePage) {
    if (codePage == kUtf8CodePage)
        return QString::fromUtf8(bytes);
    if (codePage != kLocalCodePage) {
        QStringDecoder decoder(converterName(codePage).constData());
        if (decoder.isValid())
            return decoder.decode(bytes);
    }
    return QString::fromLocal8Bit(bytes);
}

QByteArray encodeCodePage(const QString& text, unsigned codePage) {
    if (text.isEmpty())
        return QByteArray();
    if (codePage == kUtf8CodePage)
        return text.toUtf8();
    if (codePage != kLocalCodePage) {
        const QByteArray name = converterName(codePage);
        QStringEncoder encoder(name.constData(), QStringConverter::Flag::Stateless);
        QStringDecoder decoder(name.constData(), QStringConverter::Flag::Stateless);
        if (encoder.isValid() && decoder.isValid()) {
            // One character at a time: what the page lacks comes back different and is written as '?'
            // (the converters' own substitute differs from page to page).
            QByteArray bytes;
            for (const char32_t c : text.toUcs4()) {
                const QString one = QString::fromUcs4(&c, 1);
                const QByteArray encoded = encoder.encode(one);
                bytes += QString(decoder.decode(encoded)) == one ? encoded : QByteArray("?");
            }
            return bytes;
        }
    }
    return text.toLocal8Bit();
}

#endif

} // namespace tavrin
