#pragma once

// A flag emoji drawn the client's own way (painted flag, letter badge or plain text), sized to the
// item's height.

#include <QQuickPaintedItem>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

class CountryFlagItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString emoji READ emoji WRITE setEmoji NOTIFY emojiChanged)

public:
    explicit CountryFlagItem(QQuickItem* parent = nullptr);

    QString emoji() const { return _emoji; }
    void setEmoji(const QString& emoji);

    void paint(QPainter* painter) override;

signals:
    void emojiChanged();

private:
    QString _emoji;
};

} // namespace tavrin
