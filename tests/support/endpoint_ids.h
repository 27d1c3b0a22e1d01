#pragma once

#include "models/vpn_profile.h"

#include <QStringList>

namespace tavrin::testing {

// The ids of a profile's endpoints in stored order.
inline QStringList endpointIds(const VpnProfile& profile) {
    QStringList out;
    for (const auto& e : profile.endpoints())
        out << e.id();
    return out;
}

} // namespace tavrin::testing
