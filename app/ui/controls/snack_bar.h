#pragma once

// The application's one snack bar: a short message at the bottom of the window for 3 seconds. A new
// message replaces the shown one at once and gets the full 3 seconds; the bar stays when the user
// switches tabs, since the application object owns it rather than a screen.

#include "base/clock.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

class AppSnackBar : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the application object")
    Q_PROPERTY(bool shown READ isShown NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool isError READ isError NOTIFY changed)
    Q_PROPERTY(QColor background READ background NOTIFY changed)
    Q_PROPERTY(QColor textColor READ textColor CONSTANT)

public:
    static constexpr Millis kDuration{3000};
    static constexpr QRgb kErrorBackground = 0xFF3D1818;
    static constexpr QRgb kBackground = 0xFF1E2535;
    static constexpr QRgb kTextColor = 0xFFF0EAE0;

    explicit AppSnackBar(Scheduler& scheduler = systemScheduler(), QObject* parent = nullptr);
    ~AppSnackBar() override;

    bool isShown() const { return _shown; }
    QString text() const { return _text; }
    bool isError() const { return _isError; }
    QColor background() const { return QColor::fromRgba(_isError ? kErrorBackground : kBackground); }
    QColor textColor() const { return QColor::fromRgba(kTextColor); }

    Q_INVOKABLE void show(const QString& text, bool isError = false);
    Q_INVOKABLE void dismiss();

signals:
    void changed();

private:
    void cancelTimer();

    Scheduler* _scheduler;
    bool _shown = false;
    QString _text;
    bool _isError = false;
    bool _timerArmed = false;
    Scheduler::TimerId _timer = 0;
};

} // namespace tavrin
