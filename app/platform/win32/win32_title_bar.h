#pragma once

// The host window's title bar follows the user's app theme, in plain Win32: dark when the HKCU value
// AppsUseLightTheme is 0, light for any other number, the system default when it cannot be read.

#ifdef _WIN32

namespace tavrin::win32 {

enum class TitleBarTheme { Dark, Light, SystemDefault };

// The theme the user's setting asks for now.
TitleBarTheme currentTitleBarTheme();

// Sets the window's dark-mode attribute from the user's setting (nothing for SystemDefault); returns what
// the setting asked for.
TitleBarTheme applyTitleBarTheme(void* window);

// The message a top-level window gets when the setting may have changed; it applies the theme again.
unsigned themeChangedMessage();

// Whether a window message says the theme may have changed: the colorization message, or the settings
// change of the "ImmersiveColorSet" area (the app theme switched while the program runs).
bool isThemeMessage(unsigned message, long long lParam);

// Whether message (a MSG taken from the queue) is such a message, sent to window.
bool isThemeChange(const void* message, void* window);

} // namespace tavrin::win32

#endif
