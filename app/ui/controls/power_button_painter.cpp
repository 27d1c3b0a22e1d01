#include "ui/controls/power_button_painter.h"

#include "ui/controls/blur.h"
#include "ui/shell/guarded.h"

#include <QConicalGradient>
#include <QImage>
#include <QLinearGradient>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tavrin {

namespace {

const QColor kDeepBrown = QColor::fromRgba(0xFF5C3605);
const QColor kBrown = QColor::fromRgba(0xFF85530A);
const QColor kAmber = QColor::fromRgba(0xFFEDAB1B);
const QColor kPaleYellow = QColor::fromRgba(0xFFFFDF5D);

QColor withOpacity(QColor colour, double opacity) {
    colour.setAlphaF(float(std::clamp(colour.alphaF() * opacity, 0.0, 1.0)));
    return colour;
}

QRectF circleRect(QPointF centre, double radius) {
    return {centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius};
}

// A filled circle seen through a Gaussian blur of sigma: across its edge the cover falls as the
// normal distribution's tail, which a radial gradient draws exactly enough for a circle much larger
// than sigma.
void blurredCircle(QPainter& p, QPointF centre, double radius, const QColor& colour, double sigma) {
    const double outer = radius + kBlurReachInSigmas * sigma;
    QRadialGradient gradient(centre, outer);
    constexpr int steps = 24;
    for (int i = 0; i <= steps; ++i) {
        const double d = outer * i / steps;
        const double cover = 0.5 * std::erfc((d - radius) / (sigma * std::sqrt(2.0)));
        gradient.setColorAt(double(i) / steps, withOpacity(colour, cover));
    }
    p.setPen(Qt::NoPen);
    p.setBrush(gradient);
    p.drawEllipse(circleRect(centre, outer));
}

void ring(QPainter& p, QPointF centre, double radius, double width, const QBrush& brush) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(brush, width));
    p.drawEllipse(circleRect(centre, radius));
}

QLinearGradient diagonal(const QRectF& box) {
    return QLinearGradient(box.topLeft(), box.bottomRight());
}

QPainterPath powerSymbol(QPointF centre, double glyph) {
    QPainterPath path;
    const double r = 0.43 * glyph;
    // Clockwise from 315 degrees (y down) over 270: the gap of 90 degrees is centred straight up.
    path.arcMoveTo(circleRect(centre, r), 45);
    path.arcTo(circleRect(centre, r), 45, -270);
    path.moveTo(centre.x(), centre.y() - 0.49 * glyph);
    path.lineTo(centre.x(), centre.y() - 0.14 * glyph);
    return path;
}

void strokeBlurred(QPainter& p, const QPainterPath& path, const QPen& pen, double sigma, QPointF offset) {
    const double margin = pen.widthF() + kBlurReachInSigmas * sigma + 2;
    const QRectF box = path.boundingRect().adjusted(-margin, -margin, margin, margin);
    const qreal scale = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    QImage image((box.size() * scale).toSize(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    {
        QPainter layer(&image);
        layer.setRenderHint(QPainter::Antialiasing);
        layer.translate(-box.topLeft());
        layer.strokePath(path, pen);
    }
    blurImage(image, sigma * scale);
    p.drawImage(box.topLeft() + offset, image);
}

} // namespace

PowerButtonGeometry::PowerButtonGeometry(QSizeF size, double pressDepth)
    : side(std::min(size.width(), size.height())), centre(size.width() / 2, size.height() / 2),
      bodyDiameter(0.906 * side), bodyRadius(bodyDiameter / 2), darkening(0.065 * pressDepth),
      discDiameter(0.77 * bodyDiameter), glyphSize(0.315 * bodyDiameter), strokeWidth(0.021 * bodyDiameter),
      pressedRingWidth(10 * pressDepth) {}

double powerButtonGlowOpacity(PowerButtonState::State state, double pulse) {
    switch (state) {
    case PowerButtonState::Connecting:
        return 0.12 + 0.22 * pulse;
    case PowerButtonState::Connected:
        return 0.30;
    default:
        return 0.07;
    }
}

void paintPowerButton(QPainter& p, QSizeF size, PowerButtonState::State state, double pulse,
                      double pressDepth) {
    const PowerButtonGeometry g(size, pressDepth);
    const QPointF c = g.centre;
    const double D = g.bodyDiameter;
    const double R = g.bodyRadius;
    const double k = g.darkening;
    const double E = g.discDiameter;
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);

    // 1 outer shadow, 2 glow.
    blurredCircle(p, c + QPointF(0, 0.055 * D), 0.94 * R, withOpacity(Qt::black, 0.68), 0.075 * D);
    blurredCircle(p, c, 0.96 * R, withOpacity(kAmber, powerButtonGlowOpacity(state, pulse)), 0.085 * D);

    // 3 body: a sweep over a full turn, clockwise from the positive x axis.
    const QColor sweep[] = {kBrown,      kPaleYellow, withOpacity(Qt::white, 0.82), kAmber, kBrown,
                            kPaleYellow, kBrown};
    QConicalGradient body(c, 0);
    constexpr int sweepStops = int(std::size(sweep));
    for (int i = 0; i < sweepStops; ++i)
        body.setColorAt(1.0 - double(i) / (sweepStops - 1), sweep[i]);
    p.setBrush(body);
    p.drawEllipse(circleRect(c, R));
    if (k > 0) {
        p.setBrush(withOpacity(Qt::black, k));
        p.drawEllipse(circleRect(c, R));
    }

    // 4 outer inset.
    const double insetRadius = 0.885 * D / 2;
    p.setBrush(withOpacity(QColor::fromRgba(0xFF090908), 1.0 - k));
    p.drawEllipse(circleRect(c, insetRadius));
    QLinearGradient insetEdge = diagonal(circleRect(c, insetRadius));
    insetEdge.setColorAt(0, QColor::fromRgba(0x73FFFFFF));
    insetEdge.setColorAt(1, QColor::fromRgba(0xB385530A));
    ring(p, c, insetRadius, std::max(0.012 * D, 1.0), insetEdge);

    // 5 metallic ring.
    const double metalRadius = 0.825 * D / 2;
    QLinearGradient metal = diagonal(circleRect(c, metalRadius));
    metal.setColorAt(0.0, kDeepBrown);
    metal.setColorAt(0.14, kBrown);
    metal.setColorAt(0.34, kAmber);
    metal.setColorAt(0.5, kPaleYellow);
    metal.setColorAt(0.66, kAmber);
    metal.setColorAt(0.86, kBrown);
    metal.setColorAt(1.0, kDeepBrown);
    ring(p, c, metalRadius, 0.026 * D, metal);
    if (k > 0)
        ring(p, c, metalRadius, 0.026 * D, withOpacity(Qt::black, k));

    // 6 central disc with its shadow and rim.
    blurredCircle(p, c + QPointF(0, 0.035 * D), 0.94 * E / 2, withOpacity(Qt::black, 0.78), 0.055 * D);
    const QRectF discBox = circleRect(c, E / 2);
    QRadialGradient disc(discBox.topLeft(), 0.82 * E);
    disc.setColorAt(0.0, QColor::fromRgba(0xFF1B1B18));
    disc.setColorAt(0.34, QColor::fromRgba(0xFF141412));
    disc.setColorAt(0.68, QColor::fromRgba(0xFF0C0D0C));
    disc.setColorAt(1.0, QColor::fromRgba(0xFF060707));
    p.setPen(Qt::NoPen);
    p.setBrush(disc);
    p.drawEllipse(discBox);
    ring(p, c, E / 2, 0.009 * D, withOpacity(Qt::white, 0.12));

    // 7 inner ring.
    ring(p, c, 0.91 * E / 2, 0.012 * D, withOpacity(Qt::white, 0.14));

    // 8 pressed overlay.
    if (pressDepth > 0) {
        const double ringRadius = R - 8;
        QLinearGradient shade = diagonal(circleRect(c, ringRadius));
        shade.setColorAt(0, withOpacity(Qt::black, 0.58 * pressDepth));
        shade.setColorAt(1, Qt::transparent);
        ring(p, c, ringRadius, g.pressedRingWidth, shade);
        QRadialGradient sink(c, 0.48 * R);
        sink.setColorAt(0.0, withOpacity(Qt::black, 0.30 * pressDepth));
        sink.setColorAt(0.42, withOpacity(Qt::black, 0.16 * pressDepth));
        sink.setColorAt(0.84, Qt::transparent);
        sink.setColorAt(1.0, Qt::transparent);
        p.setPen(Qt::NoPen);
        p.setBrush(sink);
        p.drawEllipse(circleRect(c, R * (0.72 + 0.28 * pressDepth)));
    }

    // 9 power symbol: shadow, highlight, face.
    const double G = g.glyphSize;
    const double W = g.strokeWidth;
    const QPainterPath symbol = powerSymbol(c, G);
    auto pen = [](const QBrush& brush, double width) {
        QPen result(brush, width);
        result.setCapStyle(Qt::RoundCap);
        return result;
    };
    strokeBlurred(p, symbol, pen(withOpacity(kBrown, 0.75), W), 0.012 * D, QPointF(0, 0.01 * D));
    strokeBlurred(p, symbol, pen(withOpacity(Qt::white, 0.2), 0.45 * W), 0.006 * D, QPointF(0, -0.004 * D));
    QLinearGradient face = diagonal(QRectF(c.x() - G / 2, c.y() - G / 2, G, G));
    face.setColorAt(0.0, kPaleYellow);
    face.setColorAt(0.5, kAmber);
    face.setColorAt(1.0, kBrown);
    p.setBrush(Qt::NoBrush);
    p.strokePath(symbol, pen(face, W));
}

PowerButtonPainter::PowerButtonPainter(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
}

void PowerButtonPainter::setButtonState(PowerButtonState::State state) {
    if (_state == state)
        return;
    _state = state;
    emit buttonStateChanged();
    update();
}

void PowerButtonPainter::setPulse(double pulse) {
    if (_pulse == pulse)
        return;
    _pulse = pulse;
    emit pulseChanged();
    update();
}

void PowerButtonPainter::setPressDepth(double depth) {
    if (_pressDepth == depth)
        return;
    _pressDepth = depth;
    emit pressDepthChanged();
    update();
}

void PowerButtonPainter::paint(QPainter* painter) {
    guarded("power button paint", [&] {
        paintPowerButton(*painter, size(), _state, _pulse, _pressDepth);
        ++_paintCount;
        emit painted();
    });
}

} // namespace tavrin
