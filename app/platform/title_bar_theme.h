#pragma once

// The title bar follows the user's app theme: dark when AppsUseLightTheme is 0. On Windows that is the
// window attribute DWMWA_USE_IMMERSIVE_DARK_MODE; here the value comes from the emulated registry and
// the choice is kept on the window as the property "darkTitleBar", which is all the window manager
// gets to see of it.

#include <QString>

#include <optional>

class QWindow;

namespace tavrin {

inline constexpr auto kThemeKey = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr auto kThemeValueName = "AppsUseLightTheme";

// From the value as reg query prints a DWORD ("0x0"): dark for 0, light for any other number; absent
// when there is no value or it is no number (the title bar then keeps the system default).
std::optional<bool> darkTitleBarFor(const std::optional<QString>& themeValue);

// Applies the current value now and again whenever the window is activated (the user changed the
// setting while the program ran).
void followTitleBarTheme(QWindow& window);

} // namespace tavrin
