#include "engine/account_errors.h"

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
        const char* key;
    };
    static const Row rows[] = {
        {"API_UNREACHABLE", {}, "error_api_unreachable"},
        {"NO_INTERNET", {}, "error_no_internet"},
        {"API_SLOW", {}, "error_api_slow"},
        {"NETWORK_UNAVAILABLE", {}, "error_network_unavailable"},
        {"REQUEST_TIMEOUT", {}, "error_request_timeout"},
        {"TLS_ERROR", {}, "error_tls_connection"},
        {"INVALID_OR_EXPIRED_CODE",
         {"invalid or expired code", "expired code"},
         "error_invalid_or_expired_code"},
        {"DEVICE_ALREADY_LINKED", {"device_already_linked", nullptr}, "error_device_already_linked"},
        {"INVALID_RECOVERY_CODE", {"invalid recovery code", nullptr}, "error_invalid_recovery_code"},
        {"USER_NOT_FOUND", {"user not found", nullptr}, "error_user_not_found"},
    };
    for (const Row& row : rows) {
        bool fits = e.code() && code == QLatin1String(row.code);
        for (const char* needle : row.texts)
            fits = fits || (needle && text.contains(QLatin1String(needle)));
        if (fits)
            return QLatin1String(row.key);
    }
    return QStringLiteral("error_login_failed");
}

QString botLinkErrorKey(const ApiException& e) {
    static const char* const shown[] = {"error_network_unavailable", "error_request_timeout",
                                        "error_tls_connection",      "error_api_unreachable",
                                        "error_no_internet",         "error_api_slow"};
    const QString key = authErrorKey(e);
    for (const char* k : shown)
        if (key == QLatin1String(k))
            return key;
    return QStringLiteral("telegram_link_token_failed");
}

} // namespace tavrin::accountErrors
