#pragma once

// What the home screen's snack bar says when a connect has ended: one generic hint for every failure
// (the detailed error stays visible in the status), the session-ended text, or nothing.

#include "models/vpn_status.h"

#include <QString>

#include <optional>

namespace tavrin {

struct ConnectOutcomeMessage {
    QString textKey; // a translation key
    bool isError = false;
    bool operator==(const ConnectOutcomeMessage&) const = default;
};

// Only a disconnected or failed state has an outcome; "status_" and "notice_" keys never do.
std::optional<ConnectOutcomeMessage> connectOutcomeMessage(const std::optional<QString>& messageKey,
                                                           VpnState state);

} // namespace tavrin
