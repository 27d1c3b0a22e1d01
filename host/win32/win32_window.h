#pragma once

// The base of the host's top-level window in plain Win32: one window class for every object, created
// hidden at a place and size given in units of 96 DPI and scaled by the nearest monitor's DPI, with a
// content window that fills the client area.

#include <windows.h>

#include <string>

namespace tavrin::host {

inline constexpr wchar_t kWindowClassName[] = L"RUNNER_WIN32_WINDOW";

struct Point {
    int x;
    int y;
};

struct Size {
    int width;
    int height;
};

struct Placement {
    Point origin;
    Size size;
};

// The window's place in device pixels: origin and size (in units of 96 DPI) times dpi / 96, truncated.
Placement scaledPlacement(Point origin, Size size, unsigned dpi);

class Win32Window {
public:
    Win32Window();
    virtual ~Win32Window();
    Win32Window(const Win32Window&) = delete;
    Win32Window& operator=(const Win32Window&) = delete;

    // Creates the window, hidden; false when it could not be made or OnWindowCreated refused it.
    bool Create(const std::wstring& title, Point origin, Size size);
    // ShowWindow with SW_SHOWNORMAL.
    bool Show();
    void Destroy();
    // Makes content a child of the window, sized to the client area, with the focus.
    void SetContent(HWND content);
    // When on, the window's destruction ends the message loop.
    void SetQuitOnWindowClose(bool quitOnClose) { _quitOnClose = quitOnClose; }

    HWND GetHandle() const { return _window; }
    RECT GetClientArea() const;

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept;

protected:
    virtual LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept;
    virtual bool OnWindowCreated() { return true; }
    virtual void OnWindowDestroyed() {}

private:
    // The title bar from the user's app theme, and a line that says what it was set to.
    void applyTheme();
    // The content window over the whole client area.
    void fitContent();

    HWND _window = nullptr;
    HWND _content = nullptr;
    bool _quitOnClose = false;
};

} // namespace tavrin::host
