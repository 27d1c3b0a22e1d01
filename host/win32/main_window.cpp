#include "main_window.h"

#include "host_console.h"

namespace tavrin::host {

MainWindow::MainWindow(const AppProject& project) : _project(project) {
    _host.show = &MainWindow::onFirstFrame;
    _host.context = this;
}

MainWindow::~MainWindow() {
    _host.messageHook = nullptr;
}

int MainWindow::Run() {
    _host.window = GetHandle();
    return _project.run(_host);
}

bool MainWindow::OnWindowCreated() {
    if (!Win32Window::OnWindowCreated())
        return false;
    const HWND window = GetHandle();
    SetWindowLongPtrW(window, GWL_EXSTYLE, GetWindowLongPtrW(window, GWL_EXSTYLE) | WS_EX_LAYERED);
    SetLayeredWindowAttributes(window, 0, 0, LWA_ALPHA);
    Show();
    return true;
}

void MainWindow::OnWindowDestroyed() {
    // The view goes with the window: no message of the window reaches it from now on.
    _host.messageHook = nullptr;
}

void MainWindow::onFirstFrame(void* context, void* content) {
    auto* self = static_cast<MainWindow*>(context);
    const HWND window = self->GetHandle();
    if (self->_shown || !window)
        return;
    self->_shown = true;
    if (content)
        self->SetContent(static_cast<HWND>(content));
    SetWindowLongPtrW(window, GWL_EXSTYLE, GetWindowLongPtrW(window, GWL_EXSTYLE) & ~WS_EX_LAYERED);
    RedrawWindow(window, nullptr, nullptr, RDW_ERASE | RDW_INVALIDATE | RDW_FRAME | RDW_ALLCHILDREN);
    self->Show();
    say("first frame: the window is shown");
}

LRESULT MainWindow::HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    // Closing from the task bar: the window comes back first, so that the application's answer is seen.
    if (message == WM_CLOSE && IsIconic(window))
        ShowWindow(window, SW_RESTORE);
    // The view sees every message first; a close reaches the application this way, and the window goes
    // only when the application lets it. A font change makes it reload the system's fonts.
    if (_host.messageHook) {
        intptr_t result = 0;
        if (_host.messageHook(_host.hookContext, window, message, wParam, lParam, &result))
            return result;
    }
    return Win32Window::HandleMessage(window, message, wParam, lParam);
}

} // namespace tavrin::host
