/*
 * Sizes and paints a flag through short-lived CountryFlag objects built from the current emoji and
 * size. A change of either goes through relayout(), which updates the implicit size, notifies and
 * asks for a repaint.
 */
#include "ui/controls/country_flag_item.h"

#include "ui/shell/guarded.h"

#include <QFont>
#include <QFontMetricsF>

namespace tavrin {

CountryFlagItem::CountryFlagItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // Gives the item its implicit size from the default values, before any property is set.
    relayout();
}

void CountryFlagItem::setEmoji(const QString& emoji) {
    if (_emoji == emoji)
        return;
    _emoji = emoji;
    relayout();
}

void CountryFlagItem::setFlagSize(double size) {
    if (_size == size)
        return;
    _size = size;
    relayout();
}

void CountryFlagItem::setColor(const QColor& color) {
    if (_color == color)
        return;
    // Colour does not affect the size, so a repaint is enough.
    _color = color;
    emit flagChanged();
    update();
}

void CountryFlagItem::relayout() {
    guarded("flag layout", [this] {
        const CountryFlag flag(_emoji, _size);
        QSizeF box = flag.boxSize();
        // Plain text is measured with the default font instead of taking the flag's box; the pixel
        // size is kept at 1 or more because QFont rejects zero.
        if (flag.kind() == CountryFlag::Kind::Text) {
            QFont font;
            font.setPixelSize(std::max(1, int(std::lround(_size))));
            const QFontMetricsF metrics(font);
            box = QSizeF(metrics.horizontalAdvance(_emoji), metrics.height());
        }
        setImplicitSize(box.width(), box.height());
        emit flagChanged();
        update();
    });
}

void CountryFlagItem::paint(QPainter* painter) {
    guarded("flag paint", [&] {
        painter->setPen(_color);
        CountryFlag(_emoji, _size).paint(*painter);
    });
}

} // namespace tavrin
