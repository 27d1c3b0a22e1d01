pragma Singleton

import QtQuick

// The application's one look: near-black pages, one warm accent.
QtObject {
    // The overlay's stacking: a sheet, a dialog or the snack bar takes the next place as it is shown, so
    // it stands above what is shown then and below what is shown after it.
    property int overlayTop: 0
    function nextOverlayZ(): int {
        overlayTop += 1;
        return overlayTop;
    }

    readonly property color accent: "#E9A62C"
    readonly property color scaffold: "#0B0C0E"
    readonly property color surface: "#1A1A17"
    readonly property color border: "#302F28"
    readonly property color lightText: "#E6E6F6"
    readonly property color mutedText: "#9EA3AD"
    readonly property color error: "#FF5B5B"
    readonly property color background: "#121212"
    // What every dialog and sheet lays over the page.
    readonly property color scrim: "#99000000"

    // Navigation (selected items use the accent).
    readonly property color navUnselected: "#7A808C"
    readonly property color bottomBar: "#1F1E1A"

    // A theme colour at an opacity: the accent's tints, the surface and the page seen through.
    function tint(base: color, opacity: real): color {
        return Qt.rgba(base.r, base.g, base.b, opacity);
    }

    // Screen titles: the small headline, light text, weight 900.
    readonly property int titleSize: 24
    readonly property int titleWeight: 900
}
