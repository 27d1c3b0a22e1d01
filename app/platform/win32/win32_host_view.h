#pragma once

// What the application's view needs of the Windows host's window, in plain Win32: its client size, the
// kind of a message the host hands over, and a message passed on to the view's own window.

#ifdef _WIN32

#include <cstdint>

namespace tavrin::win32 {

enum class HostMessage {
    Close,   // the user or the system asks the window to close
    ForView, // a font or setting change that only top-level windows are sent
    Other,
};

HostMessage hostMessageKind(unsigned message);

struct ClientSize {
    int width;
    int height;
};

// The client area of the window in device pixels; 0 x 0 when it cannot be read.
ClientSize clientSize(void* window);

// Sends the message to the view's window, where the toolkit handles it as at its own top-level window.
void forwardToView(void* view, unsigned message, std::uintptr_t wParam, std::intptr_t lParam);

} // namespace tavrin::win32

#endif
