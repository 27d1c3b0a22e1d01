/*
 * Holds the country table, built once on first use, and looks rows up in it by code.
 */
#include "models/vpn_location.h"

#include <algorithm>

namespace tavrin {

namespace {

// Shifts each letter from 'a' onto the regional-indicator block: "fi" is 5 and 8 places on, giving
// U+1F1EB and U+1F1EE. The code must be two lower-case ASCII letters; others land outside the
// block.
QString flagOf(const char* code) {
    const char32_t symbols[2] = {U'\U0001F1E6' + char32_t(code[0] - 'a'),
                                 U'\U0001F1E6' + char32_t(code[1] - 'a')};
    return QString::fromUcs4(symbols, 2);
}

VpnLocation row(const char* code, const char* nameKey, bool isRussia = false) {
    return {QLatin1String(code), flagOf(code), QLatin1String(nameKey), isRussia};
}

} // namespace

const std::vector<VpnLocation>& vpnLocations() {
    static const std::vector<VpnLocation> table = {
        row("ru", "loc_russia", true), row("nl", "loc_netherlands"), row("de", "loc_germany"),
        row("fi", "loc_finland"),      row("fr", "loc_france"),      row("gb", "loc_uk"),
        row("us", "loc_usa"),          row("se", "loc_sweden"),      row("ch", "loc_switzerland"),
        row("pl", "loc_poland"),       row("lv", "loc_latvia"),      row("ee", "loc_estonia"),
        row("tr", "loc_turkey"),       row("ae", "loc_uae"),         row("jp", "loc_japan"),
        row("sg", "loc_singapore"),    row("ca", "loc_canada"),      row("es", "loc_spain"),
        row("it", "loc_italy"),        row("at", "loc_austria"),     row("no", "loc_norway"),
    };
    return table;
}

// The reference points into the static table, so callers may keep it.
const VpnLocation& locationByCode(const std::optional<QString>& code) {
    const auto& table = vpnLocations();
    if (code) {
        const auto it =
            std::find_if(table.begin(), table.end(), [&](const VpnLocation& l) { return l.code == *code; });
        if (it != table.end())
            return *it;
    }
    // The fallback is whichever row comes first, so reordering the table changes it.
    return table.front();
}

} // namespace tavrin
