#pragma once

// The fixed table of countries the user can name as their own location.

#include <QString>

#include <optional>
#include <vector>

namespace tavrin {

struct VpnLocation {
    QString code;    // two lower-case letters
    QString flag;    // the two regional-indicator symbols of the code's letters
    QString nameKey; // translation key of the country name
    bool isRussia = false;

    bool operator==(const VpnLocation&) const = default;
};

// In the order the settings screen lists them; Russia first.
const std::vector<VpnLocation>& vpnLocations();

// The row whose code equals code exactly (letter case matters), else the Russia row; no code gives
// the Russia row.
const VpnLocation& locationByCode(const std::optional<QString>& code);

} // namespace tavrin
