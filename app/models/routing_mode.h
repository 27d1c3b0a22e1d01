#pragma once

// The four routing modes of the tunnel. Where a mode is stored, no mode at all is a valid state too.

#include <QString>

namespace tavrin {

enum class RoutingMode {
    standard,          // everything through the tunnel
    blockedThroughVpn, // only blocked destinations through the tunnel
    russianAppsDirect, // domestic destinations direct
    killSwitch,
};

// The mode's name as written in log lines ("standard", "blockedThroughVpn", ...).
QString routingModeName(RoutingMode mode);

} // namespace tavrin
