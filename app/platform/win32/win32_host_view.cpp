/*
 * Stateless helpers that sort a host window's messages, measure its client area and pass messages
 * on to the view.
 */
#include "platform/win32/win32_host_view.h"

#ifdef _WIN32

#include <windows.h>

namespace tavrin::win32 {

HostMessage hostMessageKind(unsigned message) {
    switch (message) {
    case WM_CLOSE:
        return HostMessage::Close;
    case WM_FONTCHANGE:
    case WM_SETTINGCHANGE:
        return HostMessage::ForView;
    default:
        return HostMessage::Other;
    }
}

ClientSize clientSize(void* window) {
    RECT client{};
    if (!GetClientRect(static_cast<HWND>(window), &client))
        return {0, 0};
    return {int(client.right - client.left), int(client.bottom - client.top)};
}

void forwardToView(void* view, unsigned message, std::uintptr_t wParam, std::intptr_t lParam) {
    // Sending waits until the view has handled the message, so a pointer in lParam, such as the
    // setting's name, stays valid meanwhile.
    SendMessageW(static_cast<HWND>(view), message, WPARAM(wParam), LPARAM(lParam));
}

} // namespace tavrin::win32

#endif
