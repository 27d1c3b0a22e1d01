#include "ui/controls/soft_shadow.h"

#include "ui/controls/blur.h"
#include "ui/shell/guarded.h"

#include <QFontMetricsF>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include <algorithm>
#include <cmath>

namespace tavrin {

SoftShadow::SoftShadow(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    connect(this, &SoftShadow::shapeChanged, this, [this] { update(); });
}

template <typename T> void SoftShadow::assign(T& field, const T& value) {
    if (field == value)
        return;
    field = value;
    emit shapeChanged();
}

void SoftShadow::setColor(const QColor& v) {
    assign(_color, v);
}
void SoftShadow::setBlurRadius(double v) {
    assign(_blurRadius, std::max(0.0, v));
}
void SoftShadow::setSpread(double v) {
    assign(_spread, v);
}
void SoftShadow::setOffsetX(double v) {
    assign(_offsetX, v);
}
void SoftShadow::setOffsetY(double v) {
    assign(_offsetY, v);
}
void SoftShadow::setCornerRadius(double v) {
    assign(_cornerRadius, std::max(0.0, v));
}
void SoftShadow::setText(const QString& v) {
    assign(_text, v);
}
void SoftShadow::setFont(const QFont& v) {
    assign(_font, v);
}
void SoftShadow::setFillTop(const QColor& v) {
    assign(_fillTop, v);
}
void SoftShadow::setFillBottom(const QColor& v) {
    assign(_fillBottom, v);
}

double SoftShadow::extent() const {
    return std::ceil(kBlurReachInSigmas * sigmaForBlurRadius(_blurRadius) + std::max(0.0, _spread) +
                     std::max(std::abs(_offsetX), std::abs(_offsetY)) + 1);
}

void SoftShadow::paint(QPainter* painter) {
    guarded("soft shadow", [&] {
        const double margin = extent();
        const QRectF shape = boundingRect().adjusted(margin, margin, -margin, -margin);
        if (shape.width() <= 0 || shape.height() <= 0)
            return;
        const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
        QImage layer((size() * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
        layer.setDevicePixelRatio(scale);
        layer.fill(Qt::transparent);
        {
            QPainter p(&layer);
            p.setRenderHint(QPainter::Antialiasing);
            p.translate(_offsetX, _offsetY);
            if (_text.isEmpty()) {
                const QRectF grown = shape.adjusted(-_spread, -_spread, _spread, _spread);
                QPainterPath path;
                path.addRoundedRect(grown, std::max(0.0, _cornerRadius + _spread),
                                    std::max(0.0, _cornerRadius + _spread));
                p.fillPath(path, _color);
            } else {
                // Glyphs are grown by stroking their outline.
                QPainterPath glyphs;
                glyphs.addText(0, 0, _font, _text);
                const QFontMetricsF metrics(_font);
                const QPointF origin(shape.center().x() - metrics.horizontalAdvance(_text) / 2,
                                     shape.top() + metrics.ascent());
                glyphs.translate(origin);
                p.fillPath(glyphs, _color);
                if (_spread > 0)
                    p.strokePath(glyphs, QPen(_color, 2 * _spread));
            }
        }
        blurImage(layer, sigmaForBlurRadius(_blurRadius) * scale);
        painter->drawImage(QPointF(0, 0), layer);
        if (!_text.isEmpty() && (_fillTop.alpha() > 0 || _fillBottom.alpha() > 0)) {
            const QFontMetricsF metrics(_font);
            QLinearGradient fill(0, shape.top(), 0, shape.top() + metrics.height());
            fill.setColorAt(0, _fillTop);
            fill.setColorAt(1, _fillBottom);
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setRenderHint(QPainter::TextAntialiasing);
            painter->setFont(_font);
            painter->setPen(QPen(QBrush(fill), 1));
            painter->drawText(QPointF(shape.center().x() - metrics.horizontalAdvance(_text) / 2,
                                      shape.top() + metrics.ascent()),
                              _text);
        }
    });
}

} // namespace tavrin
