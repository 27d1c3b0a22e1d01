#pragma once

namespace tavrin {

// The four routing modes of the tunnel, in this order. Where a mode is stored it is optional: no mode
// at all is a valid stored state, which the tunnel treats as standard.
enum class RoutingMode { standard, blockedThroughVpn, russianAppsDirect, killSwitch };

} // namespace tavrin
