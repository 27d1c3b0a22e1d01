/*
 * Gives each routing mode a fixed text equal to its enumerator's name; a value outside the enum
 * yields a null string instead of an error.
 */
#include "models/routing_mode.h"

namespace tavrin {

QString routingModeName(RoutingMode mode) {
    switch (mode) {
    case RoutingMode::standard:
        return QStringLiteral("standard");
    case RoutingMode::blockedThroughVpn:
        return QStringLiteral("blockedThroughVpn");
    case RoutingMode::russianAppsDirect:
        return QStringLiteral("russianAppsDirect");
    case RoutingMode::killSwitch:
        return QStringLiteral("killSwitch");
    }
    return QString();
}

} // namespace tavrin
