#pragma once

// The account actions' error words: which API failures are transport failures, the failures the
// sign-in race makes of a reachability verdict, and the one translation key the screens show for each.

#include "services/api_client.h"
#include "services/api_reachability.h"

#include <QString>

#include <optional>

namespace tavrin {

// What the chat-bot link sheet gets: a token, or the key of why there is none.
struct BotLinkTokenResult {
    std::optional<QString> errorKey;
    std::optional<QString> token;
    bool operator==(const BotLinkTokenResult&) const = default;
};

namespace accountErrors {

// Status 0 with a code of a network that failed or said why it failed.
bool isTransportFailure(const ApiException& e);

// The failure a verdict stands for: API_UNREACHABLE, NO_INTERNET; absent for the others.
std::optional<ApiException> verdictFailure(ApiReachability verdict);

// The request's failure after the reachability verdict: the verdict's own failure, API_SLOW for a
// timed-out request to a reachable API, else the request's failure unchanged.
ApiException mappedFailure(const ApiException& request, ApiReachability verdict);

// The translation key of an account action's failure.
QString authErrorKey(const ApiException& e);

// The chat-bot link sheet shows network keys as they are and one key for everything else.
QString botLinkErrorKey(const ApiException& e);

} // namespace accountErrors
} // namespace tavrin
