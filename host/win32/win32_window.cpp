/*
 * Ties a top-level window to a C++ object. Create registers the window class, scales the placement
 * by the monitor's DPI and hands the object to the system, which passes it back in WM_NCCREATE;
 * WindowProc stores it in the window's user data and sends later messages to HandleMessage, which
 * a derived class can override. A content window, once set, is fitted to the client area on each
 * size change handled here. The class registration is shared and is dropped when the last object
 * is destroyed.
 */
#include "win32_window.h"

#include "host_console.h"
#include "platform/win32/win32_title_bar.h"
#include "resource.h"

#include <shellscalingapi.h>

#include <cwchar>

namespace tavrin::host {

namespace {

constexpr unsigned kBaseDpi = 96;
constexpr int kMinTrackWidth = 700;
constexpr int kMinTrackHeight = 476;

bool classRegistered = false;
// Counts objects, not open windows, so the class stays registered while an object could still call
// Create.
int liveWindows = 0;

void registerWindowClass() {
    if (classRegistered)
        return;
    WNDCLASSW windowClass{};
    windowClass.style = CS_HREDRAW | CS_VREDRAW;
    windowClass.lpfnWndProc = Win32Window::WindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hIcon = LoadIconW(windowClass.hInstance, MAKEINTRESOURCEW(IDI_APP_ICON));
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.lpszClassName = kWindowClassName;
    RegisterClassW(&windowClass);
    classRegistered = true;
}

void unregisterWindowClass() {
    UnregisterClassW(kWindowClassName, GetModuleHandleW(nullptr));
    classRegistered = false;
}

unsigned monitorDpi(POINT point) {
    // The nearest monitor is taken, so a point outside every screen still gives a DPI.
    const HMONITOR monitor = MonitorFromPoint(point, MONITOR_DEFAULTTONEAREST);
    UINT dpiX = 0;
    UINT dpiY = 0;
    if (monitor && SUCCEEDED(GetDpiForMonitor(monitor, MDT_EFFECTIVE_DPI, &dpiX, &dpiY)) && dpiX > 0)
        return dpiX;
    return kBaseDpi;
}

// Under per-monitor (version 1) awareness the system scales the title bar only when asked; with version 2
// it does so itself, and systems before Windows 10 1607 lack the call.
void enableNonClientDpiScaling(HWND window) {
    using EnableScaling = BOOL(WINAPI*)(HWND);
    // Looked up at run time, since a direct import would keep the program from starting where the
    // call does not exist.
    const HMODULE user32 = GetModuleHandleW(L"User32.dll");
    if (!user32)
        return;
    const auto enable = reinterpret_cast<EnableScaling>(
        reinterpret_cast<void*>(GetProcAddress(user32, "EnableNonClientDpiScaling")));
    if (enable)
        enable(window);
}

const char* themeName(win32::TitleBarTheme theme) {
    switch (theme) {
    case win32::TitleBarTheme::Dark:
        return "dark";
    case win32::TitleBarTheme::Light:
        return "light";
    case win32::TitleBarTheme::SystemDefault:
        break;
    }
    return "the system default";
}

} // namespace

Placement scaledPlacement(Point origin, Size size, unsigned dpi) {
    const double scale = double(dpi) / kBaseDpi;
    // Truncates toward zero: at 120 dpi the scale is 1.25, so an origin of 10 becomes 12 and a
    // width of 826 becomes 1032.
    const auto scaled = [scale](int value) { return static_cast<int>(value * scale); };
    return {{scaled(origin.x), scaled(origin.y)}, {scaled(size.width), scaled(size.height)}};
}

Win32Window::Win32Window() {
    ++liveWindows;
}

Win32Window::~Win32Window() {
    // Counted down before Destroy, which unregisters the class only at zero. The derived part is
    // already gone here, so Destroy reaches this class's OnWindowDestroyed and not an override; a
    // derived class must do its own cleanup in its destructor.
    --liveWindows;
    Destroy();
}

bool Win32Window::Create(const std::wstring& title, Point origin, Size size) {
    Destroy();
    registerWindowClass();
    // The unscaled origin picks the monitor; its DPI then scales both origin and size.
    const unsigned dpi = monitorDpi(POINT{origin.x, origin.y});
    const Placement place = scaledPlacement(origin, size, dpi);
    say("window at (%d, %d) %d x %d for %u dpi", place.origin.x, place.origin.y, place.size.width,
        place.size.height, dpi);
    // The last argument comes back in WM_NCCREATE, where _window is set. The handle is therefore
    // in place before this call returns, and applyTheme can use it.
    const HWND window = CreateWindowExW(0, kWindowClassName, title.c_str(), WS_OVERLAPPEDWINDOW,
                                        place.origin.x, place.origin.y, place.size.width, place.size.height,
                                        nullptr, nullptr, GetModuleHandleW(nullptr), this);
    if (!window)
        return false;
    applyTheme();
    return OnWindowCreated();
}

bool Win32Window::Show() {
    // The result tells whether the window was visible before, not whether the call succeeded.
    return ShowWindow(_window, SW_SHOWNORMAL);
}

void Win32Window::Destroy() {
    // Runs even when there is no window, as at the start of Create, so an override must bear
    // repeated calls.
    OnWindowDestroyed();
    if (_window) {
        // Forgotten first, so that the messages of the destruction find no object.
        SetWindowLongPtrW(_window, GWLP_USERDATA, 0);
        DestroyWindow(_window);
        _window = nullptr;
    }
    if (liveWindows == 0)
        unregisterWindowClass();
}

void Win32Window::SetContent(HWND content) {
    _content = content;
    // The parent is set before the fitting, because MoveWindow places a child relative to its
    // parent's client area.
    SetParent(content, _window);
    fitContent();
    SetFocus(_content);
}

void Win32Window::fitContent() {
    const RECT frame = GetClientArea();
    MoveWindow(_content, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top, TRUE);
}

RECT Win32Window::GetClientArea() const {
    RECT frame{};
    GetClientRect(_window, &frame);
    return frame;
}

void Win32Window::applyTheme() {
    say("title bar %s", themeName(win32::applyTitleBarTheme(_window)));
}

LRESULT CALLBACK Win32Window::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    // Messages sent before this one, such as the first WM_GETMINMAXINFO, find no object in the
    // user data and get the default handling.
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        auto* self = static_cast<Win32Window*>(create->lpCreateParams);
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
        enableNonClientDpiScaling(window);
        self->_window = window;
    } else if (auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, GWLP_USERDATA))) {
        return self->HandleMessage(window, message, wParam, lParam);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

LRESULT Win32Window::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    switch (message) {
    case WM_DESTROY:
        // The system is already destroying the window, so the handle is cleared first and Destroy
        // does not call DestroyWindow again. A destruction begun by Destroy does not come here, as
        // the object was detached before it; it therefore posts no quit message.
        _window = nullptr;
        Destroy();
        if (_quitOnClose)
            PostQuitMessage(0);
        return 0;
    case WM_SIZE:
        if (_content)
            fitContent();
        return 0;
    case WM_ACTIVATE:
        if (_content)
            SetFocus(_content);
        return 0;
    case WM_GETMINMAXINFO: {
        auto* limits = reinterpret_cast<MINMAXINFO*>(lParam);
        // Not scaled by DPI: at 192 dpi the limit is still 700 x 476.
        limits->ptMinTrackSize = POINT{kMinTrackWidth, kMinTrackHeight};
        return 0;
    }
    case WM_DPICHANGED: {
        const auto* suggested = reinterpret_cast<const RECT*>(lParam);
        // Takes the system's rectangle for the new DPI; the size change brings a WM_SIZE, which
        // refits the content.
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_DWMCOLORIZATIONCOLORCHANGED:
        applyTheme();
        return 0;
    case WM_SETTINGCHANGE:
        if (win32::isThemeMessage(message, lParam))
            applyTheme();
        // Unlike the cases that return 0, this one goes on to the default handling, whether or not
        // the theme changed.
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace tavrin::host
