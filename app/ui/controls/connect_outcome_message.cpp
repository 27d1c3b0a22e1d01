#include "ui/controls/connect_outcome_message.h"

namespace tavrin {

std::optional<ConnectOutcomeMessage> connectOutcomeMessage(const std::optional<QString>& messageKey,
                                                           VpnState state) {
    if (!messageKey || (state != VpnState::disconnected && state != VpnState::error))
        return std::nullopt;
    if (*messageKey == QLatin1String("session_expired"))
        return ConnectOutcomeMessage{QStringLiteral("session_expired"), true};
    if (messageKey->startsWith(QLatin1String("error_")))
        return ConnectOutcomeMessage{QStringLiteral("connect_failed_hint"), true};
    return std::nullopt;
}

} // namespace tavrin
