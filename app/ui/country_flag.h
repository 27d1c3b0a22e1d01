#pragma once

// Flags arrive as flag emoji (two regional indicator symbols), which Windows does not draw. The client
// paints the flags of the countries it serves itself, shows a two-letter badge for any other country,
// and shows plain text only for text that is no flag emoji.

#include <QColor>
#include <QImage>
#include <QList>
#include <QPainter>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <optional>
#include <variant>

namespace tavrin {

// Equal-or-weighted bands across the box.
struct StripesPainter {
    QList<QColor> colors;  // in drawing order
    bool vertical = false; // true: side by side from the left; false: stacked from the top
    QList<int> weights;    // one per colour; empty means all 1

    // The band of each colour, in colour order, for a box of the given size.
    QList<QRectF> stripes(const QSizeF& box) const;
    void paint(QPainter& painter, const QSizeF& box) const;
    bool operator==(const StripesPainter&) const = default;
};

// An off-centre cross over a field, optionally with a wider cross of another colour under it.
struct NordicCrossPainter {
    QColor field;
    QColor cross;
    std::optional<QColor> outline;

    static QPointF centre(const QSizeF& box) { return {0.32 * box.width(), 0.5 * box.height()}; }
    static double thickness(const QSizeF& box) { return 0.28 * box.height(); }
    static constexpr double kOutlineFactor = 1.6;
    // The horizontal and the vertical bar of a cross of the given thickness.
    static QList<QRectF> bars(const QSizeF& box, double thickness);
    void paint(QPainter& painter, const QSizeF& box) const;
    bool operator==(const NordicCrossPainter&) const = default;
};

struct SwissCrossPainter {
    void paint(QPainter& painter, const QSizeF& box) const;
    bool operator==(const SwissCrossPainter&) const = default;
};

struct UaePainter {
    void paint(QPainter& painter, const QSizeF& box) const;
    bool operator==(const UaePainter&) const = default;
};

// A centred disc on a field.
struct DiscPainter {
    QColor field;
    QColor disc;

    void paint(QPainter& painter, const QSizeF& box) const;
    bool operator==(const DiscPainter&) const = default;
};

using FlagPainter =
    std::variant<StripesPainter, NordicCrossPainter, SwissCrossPainter, UaePainter, DiscPainter>;

void paintFlag(const FlagPainter& flag, QPainter& painter, const QSizeF& box);
// Whether a view that drew previous must draw flag anew: another kind of painter always; the same
// kind when a parameter differs, except that the fixed painters and the disc never ask.
bool flagNeedsRepaint(const FlagPainter& flag, const FlagPainter& previous);

// The box shown for a country without a painted flag: its code in capitals on a translucent chip.
struct FallbackBadge {
    QString code; // two lower-case letters
    double width = 0;
    double height = 0;

    static constexpr double kBackgroundOpacity = 0.10;
    static constexpr double kBorderOpacity = 0.28;
    static constexpr double kBorderWidth = 1.0;
    static constexpr double kTextOpacity = 0.92;
    static constexpr int kFontWeight = 700;
    static constexpr double kLetterSpacing = 0.5;

    QString label() const { return code.toUpper(); }
    double cornerRadius() const { return 0.18 * height; }
    double fontSize() const { return 0.55 * height; }
    double horizontalPadding() const { return 0.14 * height; }
    // The label with its padding, unscaled.
    QSizeF contentSize() const;
    // The factor the content is drawn at: below 1 when it does not fit the box, never above 1.
    double contentScale() const;
    void paint(QPainter& painter) const;
};

class CountryFlag {
public:
    // A painted flag's or a badge's box per unit of size().
    static constexpr double kWidthPerSize = 1.35;
    static constexpr double kHeightPerSize = 0.9;

    enum class Kind {
        Text,    // the emoji shown as it is, at font size size()
        Painted, // a box drawn by painter()
        Badge,   // a FallbackBadge of code()
    };

    // size: the text size the flag stands in for.
    CountryFlag(QString emoji, double size);

    // The lower-case letters of exactly two regional indicator symbols in text, other characters
    // ignored; empty for any other count.
    static QString codeFromEmoji(const QString& text);
    // The painter of a country whose flag is drawn here; none for any other code.
    static std::optional<FlagPainter> painterFor(const QString& code);

    const QString& emoji() const { return _emoji; }
    double size() const { return _size; }
    Kind kind() const { return _kind; }
    // Empty for Kind::Text.
    const QString& code() const { return _code; }
    const std::optional<FlagPainter>& painter() const { return _painter; }
    // kWidthPerSize x kHeightPerSize times size() for a painted flag or a badge; empty for text.
    QSizeF boxSize() const;
    // Only for Kind::Badge.
    std::optional<FallbackBadge> badge() const;

    // Draws the flag or the badge with its top-left corner at the painter's origin; text is drawn with
    // the painter's pen at a pixel size of size().
    void paint(QPainter& painter) const;
    // The flag alone on a transparent image of boxSize() (text: the size of its bounding box).
    QImage toImage(qreal devicePixelRatio = 1.0) const;

private:
    QString _emoji;
    double _size;
    QString _code;
    Kind _kind;
    std::optional<FlagPainter> _painter;
};

} // namespace tavrin
