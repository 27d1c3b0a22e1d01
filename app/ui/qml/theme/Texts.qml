pragma Singleton

import QtQuick
import Tavrin.Ui

// Display texts for QML: t(key) in the current language. Reading the language here makes every binding
// that calls t() follow a change of it.
QtObject {
    function t(key: string): string {
        return TavrinApp.language.language.length >= 0 ? TavrinApp.language.t(key) : key;
    }

    // Letter spacing for the current language: none in a right-to-left one, whose joined letters it
    // would break apart.
    function letterSpacing(spacing: real): real {
        return TavrinApp.language.isRtl ? 0 : spacing;
    }
}
