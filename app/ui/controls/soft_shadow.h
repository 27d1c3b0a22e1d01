#pragma once

// A shadow or glow with a real blur, painted behind a shape: a rounded box (a card, the snack bar) or
// the glyphs of a text (the word mark, the status label). The item reaches `extent` beyond the shape
// on every side, so QML places it over the shape with margins of -extent; the shape itself is the item
// less that margin, grown by `spread` and moved by the offset, as a box shadow is. With a fill, a text
// is also drawn over its glow in a vertical gradient from fillTop to fillBottom.

#include <QColor>
#include <QFont>
#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

class SoftShadow : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QColor color MEMBER _color WRITE setColor NOTIFY shapeChanged)
    // The blur radius of a box shadow (its sigma is 0.57735 of it plus 0.5).
    Q_PROPERTY(double blurRadius MEMBER _blurRadius WRITE setBlurRadius NOTIFY shapeChanged)
    Q_PROPERTY(double spread MEMBER _spread WRITE setSpread NOTIFY shapeChanged)
    Q_PROPERTY(double offsetX MEMBER _offsetX WRITE setOffsetX NOTIFY shapeChanged)
    Q_PROPERTY(double offsetY MEMBER _offsetY WRITE setOffsetY NOTIFY shapeChanged)
    Q_PROPERTY(double cornerRadius MEMBER _cornerRadius WRITE setCornerRadius NOTIFY shapeChanged)
    // When not empty, the shape is this text, centred across the shape's width, from its top.
    Q_PROPERTY(QString text MEMBER _text WRITE setText NOTIFY shapeChanged)
    Q_PROPERTY(QFont font MEMBER _font WRITE setFont NOTIFY shapeChanged)
    Q_PROPERTY(QColor fillTop MEMBER _fillTop WRITE setFillTop NOTIFY shapeChanged)
    Q_PROPERTY(QColor fillBottom MEMBER _fillBottom WRITE setFillBottom NOTIFY shapeChanged)
    // How far the painting reaches beyond the shape.
    Q_PROPERTY(double extent READ extent NOTIFY shapeChanged)

public:
    explicit SoftShadow(QQuickItem* parent = nullptr);

    double extent() const;
    void paint(QPainter* painter) override;

    void setColor(const QColor& v);
    void setBlurRadius(double v);
    void setSpread(double v);
    void setOffsetX(double v);
    void setOffsetY(double v);
    void setCornerRadius(double v);
    void setText(const QString& v);
    void setFont(const QFont& v);
    void setFillTop(const QColor& v);
    void setFillBottom(const QColor& v);

signals:
    void shapeChanged();

private:
    template <typename T> void assign(T& field, const T& value);

    QColor _color = Qt::black;
    double _blurRadius = 0;
    double _spread = 0;
    double _offsetX = 0;
    double _offsetY = 0;
    double _cornerRadius = 0;
    QString _text;
    QFont _font;
    QColor _fillTop = Qt::transparent;
    QColor _fillBottom = Qt::transparent;
};

} // namespace tavrin
