#pragma once

// The module's icons in any colour: "image://icon/NAME/COLOR" is icons/NAME.svg (drawn white) at the
// requested size, recoloured with COLOR (a name or #RRGGBB / #AARRGGBB).

#include <QQuickImageProvider>

namespace tavrin {

class IconProvider : public QQuickImageProvider {
public:
    static constexpr auto kId = "icon";
    IconProvider() : QQuickImageProvider(QQuickImageProvider::Image) {}
    QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;
};

} // namespace tavrin
