#include "ui/controls/country_flag_item.h"

#include "ui/country_flag.h"

#include <QPainter>

namespace tavrin {

CountryFlagItem::CountryFlagItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setImplicitSize(27, 18);
    connect(this, &QQuickItem::heightChanged, this, [this] { update(); });
}

void CountryFlagItem::setEmoji(const QString& emoji) {
    if (emoji == _emoji)
        return;
    _emoji = emoji;
    emit emojiChanged();
    update();
}

void CountryFlagItem::paint(QPainter* painter) {
    const CountryFlag flag(_emoji, height() / 0.9);
    const QSizeF box = flag.boxSize();
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    if (!box.isEmpty())
        painter->translate((width() - box.width()) / 2, (height() - box.height()) / 2);
    painter->setPen(QColor(0xE6, 0xE6, 0xF6));
    flag.paint(*painter);
    painter->restore();
}

} // namespace tavrin
