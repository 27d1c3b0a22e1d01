#include "ui/country_flag.h"

#include <QFontMetricsF>
#include <QPainterPath>

#include <algorithm>
#include <numeric>

namespace tavrin {

namespace {

constexpr char32_t kRegionalIndicatorA = 0x1F1E6;
constexpr char32_t kRegionalIndicatorZ = 0x1F1FF;

QColor rgb(QRgb value) {
    return QColor::fromRgb(value);
}

const QColor kWhite = rgb(0xFFFFFF);
const QColor kBlack = rgb(0x000000);

// QFont takes whole pixel sizes only: text is laid out at this size and the painter scaled to the
// fractional size asked for.
constexpr int kReferencePixelSize = 100;

QFont referenceFont(int weight, double letterSpacing, double scale) {
    QFont font;
    font.setPixelSize(kReferencePixelSize);
    font.setWeight(QFont::Weight(weight));
    font.setLetterSpacing(QFont::AbsoluteSpacing, scale > 0 ? letterSpacing / scale : 0);
    return font;
}

// The text's advance width and line height at the given font size.
QSizeF textSize(const QString& text, const QFont& reference, double scale) {
    const QFontMetricsF metrics(reference);
    return {metrics.horizontalAdvance(text) * scale, metrics.height() * scale};
}

void drawScaledText(QPainter& painter, const QRectF& box, const QString& text, const QFont& reference,
                    double scale) {
    if (!(scale > 0))
        return;
    painter.save();
    painter.translate(box.topLeft());
    painter.scale(scale, scale);
    painter.setFont(reference);
    painter.drawText(QRectF(0, 0, box.width() / scale, box.height() / scale), Qt::AlignCenter, text);
    painter.restore();
}

void fill(QPainter& painter, const QRectF& rect, const QColor& colour) {
    painter.fillRect(rect, colour);
}

} // namespace

QList<QRectF> StripesPainter::stripes(const QSizeF& box) const {
    QList<int> w = weights;
    if (w.size() != colors.size())
        w = QList<int>(colors.size(), 1);
    const double total = std::accumulate(w.cbegin(), w.cend(), 0.0);
    const double extent = vertical ? box.width() : box.height();
    QList<QRectF> out;
    double at = 0;
    for (const int weight : w) {
        const double length = total > 0 ? weight * extent / total : 0;
        out.append(vertical ? QRectF(at, 0, length, box.height()) : QRectF(0, at, box.width(), length));
        at += length;
    }
    return out;
}

void StripesPainter::paint(QPainter& painter, const QSizeF& box) const {
    const auto bands = stripes(box);
    for (qsizetype i = 0; i < bands.size(); ++i)
        fill(painter, bands[i], colors[i]);
}

QList<QRectF> NordicCrossPainter::bars(const QSizeF& box, double thickness) {
    const QPointF c = centre(box);
    return {QRectF(0, c.y() - thickness / 2, box.width(), thickness),
            QRectF(c.x() - thickness / 2, 0, thickness, box.height())};
}

void NordicCrossPainter::paint(QPainter& painter, const QSizeF& box) const {
    fill(painter, QRectF(QPointF(0, 0), box), field);
    const double t = thickness(box);
    if (outline) {
        for (const QRectF& bar : bars(box, kOutlineFactor * t))
            fill(painter, bar, *outline);
    }
    for (const QRectF& bar : bars(box, t))
        fill(painter, bar, cross);
}

void SwissCrossPainter::paint(QPainter& painter, const QSizeF& box) const {
    fill(painter, QRectF(QPointF(0, 0), box), rgb(0xDA291C));
    const QPointF c(box.width() / 2, box.height() / 2);
    const double longSide = 0.6 * box.height();
    const double shortSide = 0.2 * box.height();
    fill(painter, QRectF(c.x() - longSide / 2, c.y() - shortSide / 2, longSide, shortSide), kWhite);
    fill(painter, QRectF(c.x() - shortSide / 2, c.y() - longSide / 2, shortSide, longSide), kWhite);
}

void UaePainter::paint(QPainter& painter, const QSizeF& box) const {
    StripesPainter{{rgb(0x00732F), kWhite, kBlack}, false, {}}.paint(painter, box);
    fill(painter, QRectF(0, 0, 0.25 * box.width(), box.height()), rgb(0xFF0000));
}

void DiscPainter::paint(QPainter& painter, const QSizeF& box) const {
    fill(painter, QRectF(QPointF(0, 0), box), field);
    const double r = 0.3 * box.height();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(disc);
    painter.drawEllipse(QPointF(box.width() / 2, box.height() / 2), r, r);
    painter.restore();
}

void paintFlag(const FlagPainter& flag, QPainter& painter, const QSizeF& box) {
    std::visit([&](const auto& p) { p.paint(painter, box); }, flag);
}

bool flagNeedsRepaint(const FlagPainter& flag, const FlagPainter& previous) {
    if (flag.index() != previous.index())
        return true;
    if (const auto* stripes = std::get_if<StripesPainter>(&flag))
        return !(*stripes == std::get<StripesPainter>(previous));
    if (const auto* cross = std::get_if<NordicCrossPainter>(&flag))
        return !(*cross == std::get<NordicCrossPainter>(previous));
    return false;
}

QSizeF FallbackBadge::contentSize() const {
    const double scale = fontSize() / kReferencePixelSize;
    const QSizeF text = textSize(label(), referenceFont(kFontWeight, kLetterSpacing, scale), scale);
    return {text.width() + 2 * horizontalPadding(), text.height()};
}

double FallbackBadge::contentScale() const {
    const QSizeF content = contentSize();
    if (content.width() <= 0 || content.height() <= 0)
        return 1.0;
    return std::min({1.0, width / content.width(), height / content.height()});
}

void FallbackBadge::paint(QPainter& painter) const {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QColor background = kWhite;
    background.setAlphaF(kBackgroundOpacity);
    QColor border = kWhite;
    border.setAlphaF(kBorderOpacity);
    // The border lies inside the box, as the background does.
    const double inset = kBorderWidth / 2;
    const QRectF outer(0, 0, width, height);
    QPainterPath shape;
    shape.addRoundedRect(outer, cornerRadius(), cornerRadius());
    painter.fillPath(shape, background);
    painter.setPen(QPen(border, kBorderWidth));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(outer.adjusted(inset, inset, -inset, -inset), cornerRadius() - inset,
                            cornerRadius() - inset);

    const double scale = contentScale();
    const QSizeF content = contentSize() * scale;
    const QRectF contentBox((width - content.width()) / 2, (height - content.height()) / 2, content.width(),
                            content.height());
    const double pad = horizontalPadding() * scale;
    const double textScale = fontSize() * scale / kReferencePixelSize;
    QColor text = kWhite;
    text.setAlphaF(kTextOpacity);
    painter.setPen(text);
    drawScaledText(painter, contentBox.adjusted(pad, 0, -pad, 0), label(),
                   referenceFont(kFontWeight, kLetterSpacing * scale, textScale), textScale);
    painter.restore();
}

CountryFlag::CountryFlag(QString emoji, double size)
    : _emoji(std::move(emoji)), _size(std::max(0.0, size)), _code(codeFromEmoji(_emoji)) {
    if (_code.isEmpty()) {
        _kind = Kind::Text;
        return;
    }
    _painter = painterFor(_code);
    _kind = _painter ? Kind::Painted : Kind::Badge;
}

QString CountryFlag::codeFromEmoji(const QString& text) {
    const QList<uint> points = text.toUcs4();
    if (points.size() < 2)
        return {};
    QString letters;
    for (const uint point : points) {
        if (point >= kRegionalIndicatorA && point <= kRegionalIndicatorZ)
            letters.append(QChar(char16_t(u'a' + (point - kRegionalIndicatorA))));
    }
    return letters.size() == 2 ? letters : QString();
}

std::optional<FlagPainter> CountryFlag::painterFor(const QString& code) {
    const auto stacked = [](QList<QColor> colours, QList<int> weights = {}) -> FlagPainter {
        return StripesPainter{std::move(colours), false, std::move(weights)};
    };
    const auto sideBySide = [](QList<QColor> colours) -> FlagPainter {
        return StripesPainter{std::move(colours), true, {}};
    };
    if (code == u"fi")
        return NordicCrossPainter{kWhite, rgb(0x002F6C), std::nullopt};
    if (code == u"se")
        return NordicCrossPainter{rgb(0x006AA7), rgb(0xFECC00), std::nullopt};
    if (code == u"no")
        return NordicCrossPainter{rgb(0xBA0C2F), rgb(0x00205B), kWhite};
    if (code == u"ch")
        return SwissCrossPainter{};
    if (code == u"nl")
        return stacked({rgb(0xAE1C28), kWhite, rgb(0x21468B)});
    if (code == u"ru")
        return stacked({kWhite, rgb(0x0039A6), rgb(0xD52B1E)});
    if (code == u"de")
        return stacked({kBlack, rgb(0xDD0000), rgb(0xFFCE00)});
    if (code == u"at")
        return stacked({rgb(0xED2939), kWhite, rgb(0xED2939)});
    if (code == u"ee")
        return stacked({rgb(0x0072CE), kBlack, kWhite});
    if (code == u"lv")
        return stacked({rgb(0x9E3039), kWhite, rgb(0x9E3039)}, {2, 1, 2});
    if (code == u"pl")
        return stacked({kWhite, rgb(0xDC143C)});
    if (code == u"es")
        return stacked({rgb(0xAA151B), rgb(0xF1BF00), rgb(0xAA151B)}, {1, 2, 1});
    if (code == u"ae")
        return UaePainter{};
    if (code == u"fr")
        return sideBySide({rgb(0x002395), kWhite, rgb(0xED2939)});
    if (code == u"it")
        return sideBySide({rgb(0x008C45), kWhite, rgb(0xCD212A)});
    if (code == u"jp")
        return DiscPainter{kWhite, rgb(0xBC002D)};
    return std::nullopt;
}

QSizeF CountryFlag::boxSize() const {
    if (_kind == Kind::Text)
        return {};
    return {kWidthPerSize * _size, kHeightPerSize * _size};
}

std::optional<FallbackBadge> CountryFlag::badge() const {
    if (_kind != Kind::Badge)
        return std::nullopt;
    const QSizeF box = boxSize();
    return FallbackBadge{_code, box.width(), box.height()};
}

void CountryFlag::paint(QPainter& painter) const {
    switch (_kind) {
    case Kind::Painted:
        painter.save();
        paintFlag(*_painter, painter, boxSize());
        painter.restore();
        return;
    case Kind::Badge:
        badge()->paint(painter);
        return;
    case Kind::Text: {
        const double scale = _size / kReferencePixelSize;
        const QFont font = referenceFont(QFont::Normal, 0, scale);
        const QSizeF text = textSize(_emoji, font, scale);
        drawScaledText(painter, QRectF(QPointF(0, 0), text), _emoji, font, scale);
        return;
    }
    }
}

QImage CountryFlag::toImage(qreal devicePixelRatio) const {
    QSizeF logical = boxSize();
    if (_kind == Kind::Text) {
        const double scale = _size / kReferencePixelSize;
        logical = textSize(_emoji, referenceFont(QFont::Normal, 0, scale), scale);
    }
    const QSize pixels = (logical * devicePixelRatio).toSize().expandedTo(QSize(1, 1));
    QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paint(painter);
    return image;
}

} // namespace tavrin
