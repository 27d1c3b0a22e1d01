#pragma once

// Where the screens change from their narrow layout to the wide one: the navigation rail in place of
// the bottom bar, the home screen's one large card in place of two.

#include <QtGlobal>

namespace tavrin {

inline constexpr qreal kWideLayoutWidth = 600;

constexpr bool isWideLayout(qreal width) {
    return width >= kWideLayoutWidth;
}

} // namespace tavrin
