#include "platform/code_pages.h"

#include <QList>
#include <QStringConverter>

#ifdef Q_OS_WIN
#include "platform/win32/win32_code_pages.h"
#endif

namespace tavrin {

#ifdef Q_OS_WIN

unsigned oemCodePage() {
    return win32::oemCodePage();
}

QString decodeCodePage(const QByteArray& bytes, unsigned codePage) {
    const auto text =
        win32::decodeCodePage(std::string_view(bytes.constData(), std::size_t(bytes.size())), codePage);
    return text ? QString::fromStdWString(*text) : QString::fromLocal8Bit(bytes);
}

QByteArray encodeCodePage(const QString& text, unsigned codePage) {
    const auto bytes = win32::encodeCodePage(text.toStdWString(), codePage);
    return bytes ? QByteArray(bytes->data(), qsizetype(bytes->size())) : text.toLocal8Bit();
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
