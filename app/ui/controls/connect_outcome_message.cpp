/*
 * Reduces the state and message key to at most one text, and stays silent while the state is
 * neither disconnected nor error.
 */
#include "ui/controls/connect_outcome_message.h"
#include "models/message_keys.h"

namespace tavrin {

std::optional<ConnectOutcomeMessage> connectOutcomeMessage(const std::optional<QString>& messageKey,
                                                           VpnState state) {
    if (!messageKey || (state != VpnState::disconnected && state != VpnState::error))
        return std::nullopt;
    // Tested before the prefix, so this key keeps its own text however it is spelled.
    if (*messageKey == message_keys::kSessionExpired)
        return ConnectOutcomeMessage{message_keys::kSessionExpired, true};
    if (messageKey->startsWith(QLatin1String("error_")))
        return ConnectOutcomeMessage{message_keys::kConnectFailedHint, true};
    return std::nullopt;
}

} // namespace tavrin
