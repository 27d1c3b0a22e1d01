#pragma once

// A country flag in QML over CountryFlag: the painted flag or the letter badge, or the text as it is.

#include "ui/country_flag.h"

#include <QColor>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

class CountryFlagItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(CountryFlag)
    // The flag emoji (two regional indicator symbols) or any other text.
    Q_PROPERTY(QString emoji READ emoji WRITE setEmoji NOTIFY flagChanged)
    // The text size the flag stands in for.
    Q_PROPERTY(double size READ flagSize WRITE setFlagSize NOTIFY flagChanged)
    // The pen of a flag shown as text.
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY flagChanged)
    // A painted flag's width per unit of size.
    Q_PROPERTY(double widthPerSize READ widthPerSize CONSTANT)

public:
    explicit CountryFlagItem(QQuickItem* parent = nullptr);

    QString emoji() const { return _emoji; }
    void setEmoji(const QString& emoji);
    double flagSize() const { return _size; }
    void setFlagSize(double size);
    QColor color() const { return _color; }
    void setColor(const QColor& color);
    static double widthPerSize() { return CountryFlag::kWidthPerSize; }

    void paint(QPainter* painter) override;

signals:
    void flagChanged();

private:
    void relayout();

    QString _emoji;
    double _size = 16;
    QColor _color = Qt::white;
};

} // namespace tavrin
