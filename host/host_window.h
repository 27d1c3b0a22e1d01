#pragma once

// The main window as the host sets it up: title, place and size by the monitor's DPI, the minimum
// size, shown once its first frame is drawn, a minimised window restored before a close is handled.

#include <QRect>
#include <QSize>

class QQuickWindow;

namespace tavrin::host {

inline constexpr auto kWindowTitle = "Tavrin VPN";

struct WindowPlacement {
    QRect geometry;    // in the toolkit's device-independent units
    QSize minimumSize; // likewise
};

// The window at (10, 10), 826 x 532 in units of 96 DPI, truncated to device pixels; the minimum of
// 700 x 476 device pixels is not scaled. dpi is the monitor's, devicePixelRatio the toolkit's scale
// from device-independent units to device pixels.
WindowPlacement windowPlacement(double dpi, double devicePixelRatio);

// Title, placement on the screen nearest (10, 10), the first-frame show and the close restore.
void setUpMainWindow(QQuickWindow& window);

// Brings the window back from a minimise and to the front (a later start asked for it).
void surface(QQuickWindow& window);

} // namespace tavrin::host
