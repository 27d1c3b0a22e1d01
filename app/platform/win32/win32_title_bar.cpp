/*
 * Reads the user's app theme from the registry at each call, keeping no copy, and passes it to the
 * window manager as the dark-mode attribute. The message tests tell a caller when to apply it
 * again.
 */
#include "platform/win32/win32_title_bar.h"

#ifdef _WIN32

#include <windows.h>

#include <dwmapi.h>

#include <cwchar>

namespace tavrin::win32 {

namespace {

constexpr wchar_t kThemeKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr wchar_t kThemeValue[] = L"AppsUseLightTheme";
// DWMWA_USE_IMMERSIVE_DARK_MODE, which older SDK headers do not name.
constexpr DWORD kDarkModeAttribute = 20;

} // namespace

TitleBarTheme currentTitleBarTheme() {
    DWORD value = 0;
    DWORD size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, kThemeKey, kThemeValue, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
        ERROR_SUCCESS)
        return TitleBarTheme::SystemDefault;
    return value == 0 ? TitleBarTheme::Dark : TitleBarTheme::Light;
}

TitleBarTheme applyTitleBarTheme(void* window) {
    const TitleBarTheme theme = currentTitleBarTheme();
    if (theme != TitleBarTheme::SystemDefault) {
        // The attribute is read as a four-byte BOOL, so a C++ bool would give the wrong size.
        const BOOL dark = theme == TitleBarTheme::Dark;
        DwmSetWindowAttribute(static_cast<HWND>(window), kDarkModeAttribute, &dark, sizeof dark);
    }
    return theme;
}

unsigned themeChangedMessage() {
    return WM_DWMCOLORIZATIONCOLORCHANGED;
}

bool isThemeMessage(unsigned message, long long lParam) {
    if (message == themeChangedMessage())
        return true;
    // For other messages lParam may be a plain number, so the pointer is only read once the
    // message is known to be WM_SETTINGCHANGE and it is not null.
    const auto* area = reinterpret_cast<const wchar_t*>(static_cast<LPARAM>(lParam));
    return message == WM_SETTINGCHANGE && area && std::wcscmp(area, L"ImmersiveColorSet") == 0;
}

bool isThemeChange(const void* message, void* window) {
    const auto* msg = static_cast<const MSG*>(message);
    return msg->hwnd == static_cast<HWND>(window) && isThemeMessage(msg->message, msg->lParam);
}

} // namespace tavrin::win32

#endif
