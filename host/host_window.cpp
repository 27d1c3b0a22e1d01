/*
 * Places the main window, keeps it transparent until it has drawn, and restores it on request.
 * windowPlacement scales the wanted rectangle to device pixels by DPI, then divides by the
 * toolkit's ratio, since the window takes device-independent units. setUpMainWindow applies that
 * to the chosen screen; a one-time frame handler then makes the window opaque, and an event filter
 * owned by the window restores it when a close finds it minimised.
 */
#include "host_window.h"

#include <QEvent>
#include <QGuiApplication>
#include <QQuickWindow>
#include <QScreen>

#include <cmath>

namespace tavrin::host {

namespace {

constexpr int kOrigin = 10;
constexpr int kWidth = 826;
constexpr int kHeight = 532;
constexpr int kMinWidth = 700;
constexpr int kMinHeight = 476;
constexpr double kBaseDpi = 96.0;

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
        // The close still goes on to the window; the filter only restores it first.
        return false;
    }
};

} // namespace

WindowPlacement windowPlacement(double dpi, double devicePixelRatio) {
    const double scale = dpi / kBaseDpi;
    const double ratio = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
    const auto toUnits = [ratio](double pixels) {
        // Rounds up so that division loses no pixel: the minimum of 700 at ratio 1.5 becomes 467,
        // not 466. The 1e-9 keeps floating-point noise just above a whole number from adding a
        // unit.
        return static_cast<int>(std::ceil(pixels / ratio - 1e-9));
    };
    const auto scaled = [scale](int value) { return std::trunc(value * scale); };
    return {QRect(toUnits(scaled(kOrigin)), toUnits(scaled(kOrigin)), toUnits(scaled(kWidth)),
                  toUnits(scaled(kHeight))),
            QSize(toUnits(kMinWidth), toUnits(kMinHeight))};
}

void setUpMainWindow(QQuickWindow& window) {
    window.setTitle(QString::fromLatin1(kWindowTitle));
    QScreen* screen = QGuiApplication::screenAt(QPoint(kOrigin, kOrigin));
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const double ratio = screen->devicePixelRatio();
        // The logical DPI is already divided by the ratio, so it is multiplied back. With 96 at
        // ratio 1.5 the DPI is 144, and the width of 826 becomes 1239 pixels, then 826 units
        // again.
        const WindowPlacement placement = windowPlacement(screen->logicalDotsPerInch() * ratio, ratio);
        window.setScreen(screen);
        window.setMinimumSize(placement.minimumSize);
        window.setGeometry(placement.geometry);
    }
    // Fully transparent until the first frame is on screen, so the user never sees an empty window.
    window.setOpacity(0.0);
    // Shared because the handler has to disconnect itself, and its connection is known only after
    // connect has returned.
    auto shown = std::make_shared<QMetaObject::Connection>();
    *shown = QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [&window, shown] {
            QObject::disconnect(*shown);
            window.setOpacity(1.0);
        },
        Qt::QueuedConnection);
    window.installEventFilter(new CloseRestorer(&window));
}

void surface(QQuickWindow& window) {
    if (window.windowStates() & Qt::WindowMinimized)
        window.showNormal();
    window.show();
    window.raise();
    window.requestActivate();
}

} // namespace tavrin::host
