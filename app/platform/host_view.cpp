/*
 * Works out the window's place and size from the monitor's DPI and, outside Windows, sets up the
 * toolkit's own window with them. placeInHost leaves the view transparent, and afterFirstFrame
 * then makes it opaque and calls the host's show. The close filter installed there lives as long
 * as the view.
 */
#include "platform/host_view.h"

#include <QEvent>
#include <QQuickWindow>

#include <cmath>
#include <memory>

#ifndef Q_OS_WIN
#include "platform/title_bar_theme.h"

#include <QGuiApplication>
#include <QScreen>
#endif

namespace tavrin {

namespace {

constexpr int kOrigin = 10;
constexpr int kWidth = 826;
constexpr int kHeight = 532;
constexpr int kMinWidth = 700;
constexpr int kMinHeight = 476;
constexpr double kBaseDpi = 96.0;

#ifndef Q_OS_WIN
// A close of a minimised window first brings it back, so that the quit question is seen.
class CloseRestorer : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Close) {
            auto* window = qobject_cast<QWindow*>(watched);
            if (window && (window->windowStates() & Qt::WindowMinimized))
                window->showNormal();
        }
        // False lets the event travel on, so the window still handles the close itself.
        return false;
    }
};
#endif

} // namespace

// At 120 DPI and a ratio of 1.25, the width 826 becomes 1032.5, cut to 1032 device pixels, then
// 825.6 units, rounded up to 826. The minimum width skips the scaling: 700 / 1.25 gives 560 units.
WindowPlacement windowPlacement(double dpi, double devicePixelRatio) {
    const double scale = dpi / kBaseDpi;
    const double ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const auto toUnits = [ratio](double pixels) {
        // The small subtraction keeps floating-point noise just above a whole number from adding a
        // unit.
        return static_cast<int>(std::ceil(pixels / ratio - 1e-9));
    };
    const auto scaled = [scale](int value) { return std::trunc(value * scale); };
    return {QRect(toUnits(scaled(kOrigin)), toUnits(scaled(kOrigin)), toUnits(scaled(kWidth)),
                  toUnits(scaled(kHeight))),
            QSize(toUnits(kMinWidth), toUnits(kMinHeight))};
}

void afterFirstFrame(QQuickWindow& view, std::function<void()> done) {
    // The slot needs its own connection to disconnect it, but that exists only after connect
    // returns, hence the shared holder filled in afterwards.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(
        &view, &QQuickWindow::frameSwapped, &view,
        [once, done = std::move(done)] {
            if (!QObject::disconnect(*once))
                return; // a later frame queued before the disconnect
            done();
        },
        Qt::QueuedConnection);
}

#ifndef Q_OS_WIN
void placeInHost(QQuickWindow& view, TavrinHost& host) {
    view.setTitle(QString::fromLatin1(kHostWindowTitle));
    QScreen* screen = QGuiApplication::screenAt(QPoint(kOrigin, kOrigin));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const double ratio = screen->devicePixelRatio();
        // The logical DPI is per device-independent unit, so the ratio turns it into DPI of device
        // pixels: 96 at a ratio of 2 gives 192.
        const WindowPlacement placement = windowPlacement(screen->logicalDotsPerInch() * ratio, ratio);
        view.setScreen(screen);
        view.setMinimumSize(placement.minimumSize);
        view.setGeometry(placement.geometry);
    }
    // Fully transparent until the first frame is on screen, so the user never sees an empty window.
    view.setOpacity(0.0);
    // host is copied, so later changes to the caller's struct are not seen here, but what
    // host.context points to must last until the first frame.
    afterFirstFrame(view, [&view, host] {
        view.setOpacity(1.0);
        if (host.show)
            host.show(host.context, nullptr);
    });
    view.installEventFilter(new CloseRestorer(&view));
    followTitleBarTheme(view);
}
#endif

} // namespace tavrin
