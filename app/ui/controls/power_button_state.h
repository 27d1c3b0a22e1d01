#pragma once

// The power button's state: what the home screen's rules decide, the button animates by and the
// painter draws. One enum for C++ and QML (PowerButtonState.Connecting).

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

namespace PowerButtonState {
Q_NAMESPACE
QML_ELEMENT

enum State : int { Disconnected, Connecting, Connected, Error };
Q_ENUM_NS(State)

} // namespace PowerButtonState

// "PowerButtonState." + the value's name in lower case.
QString powerButtonStateName(PowerButtonState::State state);

} // namespace tavrin
