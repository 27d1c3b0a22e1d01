#include "ui/controls/power_button_state.h"

namespace tavrin {

QString powerButtonStateName(PowerButtonState::State state) {
    switch (state) {
    case PowerButtonState::Disconnected:
        return QStringLiteral("PowerButtonState.disconnected");
    case PowerButtonState::Connecting:
        return QStringLiteral("PowerButtonState.connecting");
    case PowerButtonState::Connected:
        return QStringLiteral("PowerButtonState.connected");
    case PowerButtonState::Error:
        return QStringLiteral("PowerButtonState.error");
    }
    return {};
}

} // namespace tavrin
