/*
 * Renders an SVG from the application's resources at the wanted size and tints it, using the
 * drawing only as an alpha mask. An unusable id or an unreadable icon gives a null image.
 */
#include "ui/controls/icon_provider.h"

#include "ui/shell/guarded.h"

#include <QColor>
#include <QImageReader>
#include <QPainter>
#include <QRegularExpression>

namespace tavrin {

QImage IconProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
    return guarded("icon", [&]() -> QImage {
        // Splits at the first slash: "lock/#FF0000" gives the name "lock" and red, while "lock"
        // alone stays white.
        const qsizetype slash = id.indexOf(QLatin1Char('/'));
        const QString name = slash < 0 ? id : id.left(slash);
        const QColor colour(slash < 0 ? QStringLiteral("white") : id.mid(slash + 1));
        // Names are ours; anything else reads no file.
        static const QRegularExpression valid(QStringLiteral("^[a-z0-9_]+$"));
        if (!valid.match(name).hasMatch() || !colour.isValid())
            return {};
        QImageReader reader(QStringLiteral(":/qt/qml/Tavrin/Ui/icons/") + name + QStringLiteral(".svg"));
        // A request without a usable width and height falls back to 24 by 24.
        const QSize wanted =
            requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(24, 24);
        reader.setScaledSize(wanted);
        QImage image = reader.read().convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // Converting a failed read keeps it null, so one check here covers both steps.
        if (image.isNull())
            return {};
        QPainter painter(&image);
        // SourceIn replaces the colour but multiplies its alpha by the icon's, so edges stay
        // smooth and a translucent colour gives a translucent icon.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), colour);
        painter.end();
        if (size)
            *size = image.size();
        return image;
    });
}

} // namespace tavrin
