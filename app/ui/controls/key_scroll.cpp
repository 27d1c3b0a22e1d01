/*
 * Decides whether a key press can move the view and where one page leads, treating missing extents
 * as no limit.
 */
#include "ui/controls/key_scroll.h"

#include <algorithm>
#include <cmath>

namespace tavrin {

namespace {

bool hasExtents(double position, double minExtent, double maxExtent) {
    return std::isfinite(position) && std::isfinite(minExtent) && std::isfinite(maxExtent) &&
           maxExtent >= minExtent;
}

} // namespace

bool KeyScroll::canScroll(double position, double minExtent, double maxExtent, int direction) {
    if (direction != 1 && direction != -1)
        return false;
    if (!hasExtents(position, minExtent, maxExtent))
        return true;
    // With the end at 100, position 99.6 leaves only 0.4, within the slack, so the key is passed
    // on.
    if (direction == 1)
        return maxExtent - position > kEdgeSlack;
    return position - minExtent > kEdgeSlack;
}

double KeyScroll::pageTarget(double position, double page, double minExtent, double maxExtent,
                             int direction) {
    const double target = position + direction * page;
    if (!hasExtents(position, minExtent, maxExtent))
        return target;
    // From 80 a page of 50 down aims at 130 and stops at 100; hasExtents() has ensured the ordered
    // bounds std::clamp requires.
    return std::clamp(target, minExtent, maxExtent);
}

} // namespace tavrin
