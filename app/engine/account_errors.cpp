/*
 * Turns API failures into the translation keys shown to the user. A reachability verdict can first
 * replace a request's failure through mappedFailure, whose result carries codes that authErrorKey
 * recognises. authErrorKey looks the failure up in a table by code or message text, and
 * botLinkErrorKey narrows that answer for the link sheet. The functions keep no state between
 * calls apart from constant tables.
 */
#include "engine/account_errors.h"
#include "models/message_keys.h"

#include <array>

namespace tavrin::accountErrors {

namespace {

QString normalizedCode(const ApiException& e) {
    return e.code().value_or(QString()).trimmed().toUpper();
}

} // namespace

bool isTransportFailure(const ApiException& e) {
    if (e.statusCode() != 0 || !e.code())
        return false;
    // The code is compared exactly as received, without the trimming and upper-casing done by
    // normalizedCode. API_SLOW and TLS_ERROR are not in this set.
    const QString& code = *e.code();
    return code == QLatin1String("NETWORK_UNAVAILABLE") || code == QLatin1String("REQUEST_TIMEOUT") ||
           code == QLatin1String("API_UNREACHABLE") || code == QLatin1String("NO_INTERNET");
}

std::optional<ApiException> verdictFailure(ApiReachability verdict) {
    switch (verdict) {
    case ApiReachability::serverUnreachable:
        return ApiException(0, QStringLiteral("API unreachable from this network"),
                            QStringLiteral("API_UNREACHABLE"));
    case ApiReachability::noInternet:
        return ApiException(0, QStringLiteral("No internet connection"), QStringLiteral("NO_INTERNET"));
    case ApiReachability::reachable:
    case ApiReachability::unknown:
        break;
    }
    return std::nullopt;
}

ApiException mappedFailure(const ApiException& request, ApiReachability verdict) {
    if (auto failure = verdictFailure(verdict))
        return *failure;
    // A timeout is renamed only once the API is known to be reachable; with an unknown verdict it
    // stays REQUEST_TIMEOUT.
    if (verdict == ApiReachability::reachable && request.code() == QLatin1String("REQUEST_TIMEOUT"))
        return ApiException(0, QStringLiteral("API did not respond in time"), QStringLiteral("API_SLOW"));
    return request;
}

QString authErrorKey(const ApiException& e) {
    const QString code = normalizedCode(e);
    const QString text = e.message().trimmed().toLower();
    struct Row {
        const char* code;
        std::array<const char*, 2> texts;
        QLatin1String key;
    };
    // Rows are tried from the top and the first fit wins, so a message match in an earlier row
    // beats a code match in a later one: USER_NOT_FOUND with the message "expired code" gives the
    // invalid-or-expired key. Message fragments must be lower case, since they are sought in
    // lower-cased text.
    static const Row rows[] = {
        {"API_UNREACHABLE", {}, message_keys::kErrorApiUnreachable},
        {"NO_INTERNET", {}, message_keys::kErrorNoInternet},
        {"API_SLOW", {}, message_keys::kErrorApiSlow},
        {"NETWORK_UNAVAILABLE", {}, message_keys::kErrorNetworkUnavailable},
        {"REQUEST_TIMEOUT", {}, message_keys::kErrorRequestTimeout},
        {"TLS_ERROR", {}, message_keys::kErrorTlsConnection},
        {"INVALID_OR_EXPIRED_CODE",
         {"invalid or expired code", "expired code"},
         message_keys::kErrorInvalidOrExpiredCode},
        {"DEVICE_ALREADY_LINKED",
         {"device_already_linked", nullptr},
         message_keys::kErrorDeviceAlreadyLinked},
        {"INVALID_RECOVERY_CODE",
         {"invalid recovery code", nullptr},
         message_keys::kErrorInvalidRecoveryCode},
        {"USER_NOT_FOUND", {"user not found", nullptr}, message_keys::kErrorUserNotFound},
    };
    for (const Row& row : rows) {
        bool fits = e.code() && code == QLatin1String(row.code);
        // Rows with an empty text list hold null pointers here, so they can match by code alone.
        for (const char* needle : row.texts)
            fits = fits || (needle && text.contains(QLatin1String(needle)));
        if (fits)
            return row.key;
    }
    return message_keys::kErrorLoginFailed;
}

QString botLinkErrorKey(const ApiException& e) {
    // A network key added to the table in authErrorKey must be listed here too, or the link sheet
    // replaces it with its general key.
    static constexpr QLatin1String shown[] = {
        message_keys::kErrorNetworkUnavailable, message_keys::kErrorRequestTimeout,
        message_keys::kErrorTlsConnection,      message_keys::kErrorApiUnreachable,
        message_keys::kErrorNoInternet,         message_keys::kErrorApiSlow};
    const QString key = authErrorKey(e);
    for (QLatin1String k : shown)
        if (key == k)
            return key;
    return message_keys::kTelegramLinkTokenFailed;
}

} // namespace tavrin::accountErrors
