// The power button in a real window: taps, a press dragged off, the pulse, and its painting.

#include "screens/screen_test_main.h"
#include "ui/controls/power_button_painter.h"

#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>

using namespace tavrin;

namespace {

constexpr auto kHost = R"(
import QtQuick
import Tavrin.Ui
Window {
    id: root
    width: 400; height: 400; visible: true; color: "#0B0C0E"
    property int taps: 0
    TavrinPowerButton { x: 50; y: 50; width: 300; height: 300; onTapped: root.taps++ }
}
)";

struct Host {
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
    QQuickItem* button = nullptr;
    PowerButtonPainter* painter = nullptr;
    // Counted on the render thread: a frame is drawn from its render to its swap. (A sync that finds
    // nothing changed renders nothing and swaps nothing, so the sync is not counted.)
    std::atomic<int> begun = 0;
    std::atomic<int> swapped = 0;

    Host() {
        testing::failOnQmlWarnings();
        engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
        QQmlComponent component(&engine);
        component.setData(kHost, QUrl());
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        if (!window)
            qFatal("%s", qPrintable(component.errorString()));
        button = window->findChild<QQuickItem*>(QStringLiteral("power_button"));
        if (!button)
            qFatal("no power button");
        painter = window->findChild<PowerButtonPainter*>(QStringLiteral("power_button_painter"));
        QObject::connect(
            window.get(), &QQuickWindow::beforeRendering, window.get(), [this] { ++begun; },
            Qt::DirectConnection);
        QObject::connect(
            window.get(), &QQuickWindow::frameSwapped, window.get(), [this] { ++swapped; },
            Qt::DirectConnection);
        if (!QTest::qWaitForWindowExposed(window.get()))
            qFatal("window not exposed");
    }
    int taps() const { return window->property("taps").toInt(); }
    double press() const { return button->property("pressProgress").toDouble(); }
    void setState(PowerButtonState::State state) { button->setProperty("buttonState", int(state)); }
    QPoint at(double x, double y) const { return button->mapToScene(QPointF(x, y)).toPoint(); }
    // Waits for 200 ms in which no frame begins and none is still being drawn. On a loaded machine
    // llvmpipe can take longer than that to draw and swap one frame, so a quiet count of swaps alone
    // can end while the last change's frame is still on its way.
    bool settle() {
        for (int tries = 0; tries < 15; ++tries) {
            const int before = begun;
            QTest::qWait(200);
            if (begun == before && swapped == begun)
                return true;
        }
        return false;
    }
};

QImage paintedAt(QSize size, double pressDepth = 0) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    paintPowerButton(p, size, PowerButtonState::Disconnected, 0, pressDepth);
    return image;
}

} // namespace

class PowerButtonTest : public QObject {
    Q_OBJECT

private slots:
    void completedTapCallsOnce() {
        Host host;
        QTest::mousePress(host.window.get(), Qt::LeftButton, {}, host.at(150, 150));
        QTRY_COMPARE(host.press(), 1.0);
        QCOMPARE(host.taps(), 0);
        QTest::mouseRelease(host.window.get(), Qt::LeftButton, {}, host.at(150, 150));
        QCOMPARE(host.taps(), 1);
        QTRY_COMPARE(host.press(), 0.0);
        // A corner of the square, where nothing is painted, takes the tap as well.
        QTest::mouseClick(host.window.get(), Qt::LeftButton, {}, host.at(3, 3));
        QCOMPARE(host.taps(), 2);
    }

    void pressDraggedOffSpringsBackWithoutTap() {
        Host host;
        QTest::mousePress(host.window.get(), Qt::LeftButton, {}, host.at(150, 150));
        QTRY_COMPARE(host.press(), 1.0);
        QTest::mouseMove(host.window.get(), host.at(200, 200));
        QTest::mouseMove(host.window.get(), host.at(340, 150));
        QTest::mouseRelease(host.window.get(), Qt::LeftButton, {}, host.at(340, 150));
        // Springs back over 180 ms, not at once. Read as the release is taken: a fixed wait before the
        // look can outlast the whole spring on a loaded machine.
        QVERIFY(host.press() > 0.0);
        QTRY_COMPARE(host.press(), 0.0);
        QCOMPARE(host.taps(), 0);
    }

    void pulseOnlyWhileConnecting() {
        Host host;
        host.setState(PowerButtonState::Connecting);
        QTRY_VERIFY(host.painter->pulse() > 0.2);
        host.setState(PowerButtonState::Connected);
        QCOMPARE(host.painter->pulse(), 0.0);
        // The state change's own frame may land late on a loaded machine: it is waited for first.
        QVERIFY(host.settle());
        const int painted = host.painter->paintCount();
        const int begun = host.begun;
        QTest::qWait(600);
        QCOMPARE(host.painter->paintCount(), painted);
        QCOMPARE(host.begun, begun);
        // Back to connecting: the pulse runs again from 0.
        host.setState(PowerButtonState::Connecting);
        QTRY_VERIFY(host.painter->pulse() > 0.2);
        host.setState(PowerButtonState::Error);
        QCOMPARE(host.painter->pulse(), 0.0);
    }

    void noFrameAtRest() {
        Host host;
        QVERIFY(host.settle());
        const int painted = host.painter->paintCount();
        const int begun = host.begun;
        QTest::qWait(600);
        QCOMPARE(host.begun, begun);
        QCOMPARE(host.painter->paintCount(), painted);
    }

    void glowOpacity_data() {
        QTest::addColumn<int>("state");
        QTest::addColumn<double>("pulse");
        QTest::addColumn<double>("opacity");
        QTest::newRow("connecting at 0") << int(PowerButtonState::Connecting) << 0.0 << 0.12;
        QTest::newRow("connecting at 1") << int(PowerButtonState::Connecting) << 1.0 << 0.34;
        QTest::newRow("connected") << int(PowerButtonState::Connected) << 0.7 << 0.30;
        QTest::newRow("disconnected") << int(PowerButtonState::Disconnected) << 0.7 << 0.07;
        QTest::newRow("error") << int(PowerButtonState::Error) << 0.0 << 0.07;
    }
    void glowOpacity() {
        QFETCH(int, state);
        QFETCH(double, pulse);
        QFETCH(double, opacity);
        QVERIFY(qFuzzyCompare(powerButtonGlowOpacity(PowerButtonState::State(state), pulse), opacity));
    }

    void fullyPressedMeasures() {
        const PowerButtonGeometry g(QSizeF(400, 400), 1 - PowerButtonGeometry::kPressedScale);
        QVERIFY(qFuzzyCompare(g.darkening, 0.065 * 0.09));
        QVERIFY(qFuzzyCompare(g.pressedRingWidth, 0.9));
        QVERIFY(qAbs(PowerButtonGeometry::dropFor(PowerButtonGeometry::kPressedScale) - 7.0) < 0.001);
        QCOMPARE(powerButtonStateName(PowerButtonState::Connecting),
                 QStringLiteral("PowerButtonState.connecting"));
    }

    // A canvas that is not square paints the button at its smaller side, centred.
    void nonSquareCanvasCentresTheButton() {
        const QImage wide = paintedAt(QSize(300, 200));
        const PowerButtonGeometry g(QSizeF(300, 200), 0);
        QCOMPARE(g.side, 200.0);
        QCOMPARE(g.centre, QPointF(150, 100));
        // The body spans 150 +- 90.6 across; beyond it only the soft shadow and glow remain.
        const auto alpha = [&](int x, int y) { return qAlpha(wide.pixel(x, y)); };
        QCOMPARE(alpha(150, 100), 255);
        QCOMPARE(alpha(150 - 85, 100), 255);
        QCOMPARE(alpha(150 + 85, 100), 255);
        QVERIFY(alpha(2, 100) < 40);
        QVERIFY(alpha(297, 100) < 40);
        // The same picture as on a square canvas of the smaller side.
        const QImage square = paintedAt(QSize(200, 200));
        const QImage middle = wide.copy(50, 0, 200, 200);
        int worst = 0;
        for (int y = 0; y < 200; ++y)
            for (int x = 0; x < 200; ++x) {
                const QRgb a = middle.pixel(x, y);
                const QRgb b = square.pixel(x, y);
                worst = std::max({worst, qAbs(qAlpha(a) - qAlpha(b)), qAbs(qRed(a) - qRed(b)),
                                  qAbs(qGreen(a) - qGreen(b)), qAbs(qBlue(a) - qBlue(b))});
            }
        QVERIFY2(worst <= 8, qPrintable(QString::number(worst)));
    }
};

TAVRIN_SCREEN_TEST_MAIN(PowerButtonTest)
#include "test_power_button.moc"
