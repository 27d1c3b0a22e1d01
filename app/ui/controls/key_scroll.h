#pragma once

// The rule of the key-scrollable view: arrow up and down move one page, and a key that cannot move the
// view (at its start or end) is left to the surrounding controls, for example to move the focus on.

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

class KeyScroll : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    static constexpr double kEdgeSlack = 0.5;

    using QObject::QObject;

    // direction: +1 down (the view's own direction), -1 up; anything else cannot scroll. Without
    // extents (max below min, or not a number) the scroll stays possible.
    Q_INVOKABLE static bool canScroll(double position, double minExtent, double maxExtent, int direction);
    // One page from position in direction, kept within the extents.
    Q_INVOKABLE static double pageTarget(double position, double page, double minExtent, double maxExtent,
                                         int direction);
};

} // namespace tavrin
