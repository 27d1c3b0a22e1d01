/*
 * Creates network managers through one replaceable hook. It lives in a function-local static,
 * built on first use, so it can be installed even during static initialisation.
 */
#include "base/http_clients.h"

namespace tavrin {

namespace {
HttpClientHook& currentHook() {
    static HttpClientHook hook;
    return hook;
}
} // namespace

std::unique_ptr<QNetworkAccessManager> defaultHttpClient() {
    return std::make_unique<QNetworkAccessManager>();
}

std::unique_ptr<QNetworkAccessManager> newHttpClient() {
    if (const auto& hook = currentHook()) {
        // A hook that returns null falls through to the default client.
        if (auto client = hook())
            return client;
    }
    return defaultHttpClient();
}

HttpClientHook httpClientHook() {
    return currentHook();
}

void setHttpClientHook(HttpClientHook hook) {
    currentHook() = std::move(hook);
}

} // namespace tavrin
