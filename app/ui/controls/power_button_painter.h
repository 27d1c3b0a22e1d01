#pragma once

// The home screen's round connect button, painted: a metallic disc with a power symbol that glows by
// the connection state, pulses while connecting and sinks and darkens while pressed. The item repaints
// only when the state, the pulse or the press depth changes, so a steady button renders no frame; QML
// (TavrinPowerButton) runs the animations and takes the taps.

#include "ui/controls/power_button_state.h"

#include <QColor>
#include <QPainter>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

// The measures the painting derives from the square's side and the press depth.
struct PowerButtonGeometry {
    static constexpr double kPressedScale = 0.91;
    static constexpr double kPressedDrop = 77.78; // pixels per unit of (1 - scale): 7 when fully pressed

    PowerButtonGeometry(QSizeF size, double pressDepth);

    double side;
    QPointF centre;
    double bodyDiameter;     // D
    double bodyRadius;       // R
    double darkening;        // k = 0.065 x press depth
    double discDiameter;     // E
    double glyphSize;        // G
    double strokeWidth;      // W
    double pressedRingWidth; // 10 x press depth

    // The drop of a button drawn at this scale.
    static double dropFor(double scale) { return (1.0 - scale) * kPressedDrop; }
};

// The glow layer's opacity for a state and pulse.
double powerButtonGlowOpacity(PowerButtonState::State state, double pulse);

void paintPowerButton(QPainter& painter, QSizeF size, PowerButtonState::State state, double pulse,
                      double pressDepth);

class PowerButtonPainter : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tavrin::PowerButtonState::State buttonState READ buttonState WRITE setButtonState NOTIFY
                   buttonStateChanged)
    Q_PROPERTY(double pulse READ pulse WRITE setPulse NOTIFY pulseChanged)
    Q_PROPERTY(double pressDepth READ pressDepth WRITE setPressDepth NOTIFY pressDepthChanged)
    // How many times the item has painted (tests check that a steady button does not).
    Q_PROPERTY(int paintCount READ paintCount NOTIFY painted)
    // The fully pressed button's scale; dropFor(scale) is how far a button drawn at a scale sinks.
    Q_PROPERTY(double pressedScale READ pressedScale CONSTANT)

public:
    explicit PowerButtonPainter(QQuickItem* parent = nullptr);

    PowerButtonState::State buttonState() const { return _state; }
    void setButtonState(PowerButtonState::State state);
    double pulse() const { return _pulse; }
    void setPulse(double pulse);
    double pressDepth() const { return _pressDepth; }
    void setPressDepth(double depth);
    int paintCount() const { return _paintCount; }
    static double pressedScale() { return PowerButtonGeometry::kPressedScale; }
    Q_INVOKABLE static double dropFor(double scale) { return PowerButtonGeometry::dropFor(scale); }

    void paint(QPainter* painter) override;

signals:
    void buttonStateChanged();
    void pulseChanged();
    void pressDepthChanged();
    void painted();

private:
    PowerButtonState::State _state = PowerButtonState::Disconnected;
    double _pulse = 0.0;
    double _pressDepth = 0.0;
    int _paintCount = 0;
};

} // namespace tavrin
