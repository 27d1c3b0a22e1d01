#pragma once

// The application's window in the desktop host's. On Windows the view becomes the content window of
// the host's top-level window and answers its messages (platform/host_view_windows.cpp); where the host
// has no window of its own (here), the toolkit's window is set up as the host sets up its own: title,
// place and size by the monitor's DPI, the minimum size, transparent until the first frame, a minimised
// window restored before a close is handled, and the title bar's theme.

#include "host_entry.h"

#include <QRect>
#include <QSize>

#include <functional>

class QQuickWindow;

namespace tavrin {

inline constexpr auto kHostWindowTitle = "Tavrin VPN";

struct WindowPlacement {
    QRect geometry;    // in the toolkit's device-independent units
    QSize minimumSize; // likewise
};

// The window at (10, 10), 826 x 532 in units of 96 DPI, truncated to device pixels; the minimum of
// 700 x 476 device pixels is not scaled. dpi is the monitor's, devicePixelRatio the toolkit's scale
// from device-independent units to device pixels.
WindowPlacement windowPlacement(double dpi, double devicePixelRatio);

// Puts the view into the host's window (or sets it up as one) before it is shown; host.show is called
// once the view's first frame is drawn.
void placeInHost(QQuickWindow& view, TavrinHost& host);

// Calls done once, on the window's thread, after the window's first frame is swapped.
void afterFirstFrame(QQuickWindow& view, std::function<void()> done);

} // namespace tavrin
