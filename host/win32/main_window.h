#pragma once

// The main window: the application library's view is its content. Shown at once but transparent, since
// the toolkit draws no frame into a hidden window, and opaque from the view's first frame on.

#include "app_project.h"
#include "win32_window.h"

namespace tavrin::host {

class MainWindow : public Win32Window {
public:
    explicit MainWindow(const AppProject& project);
    ~MainWindow() override;

    // The application's loop in this window, to its end; its exit code.
    int Run();

protected:
    LRESULT HandleMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept override;
    bool OnWindowCreated() override;
    void OnWindowDestroyed() override;

private:
    static void onFirstFrame(void* context, void* content);

    const AppProject& _project;
    TavrinHost _host{};
    bool _shown = false;
};

} // namespace tavrin::host
