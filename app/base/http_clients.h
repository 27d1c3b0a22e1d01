#pragma once

// The one place where the application builds HTTP clients. Every QNetworkAccessManager comes from
// newHttpClient(), so a hook installed here (the runtime sends provider-host requests through its local
// proxy while the system proxy is in use) reaches every caller without touching it.

#include <QNetworkAccessManager>

#include <functional>
#include <memory>

namespace tavrin {

using HttpClientHook = std::function<std::unique_ptr<QNetworkAccessManager>()>;

// A new client made by the installed hook, else by defaultHttpClient().
std::unique_ptr<QNetworkAccessManager> newHttpClient();

// The client without any hook: Qt's defaults (no proxy unless the application sets one).
std::unique_ptr<QNetworkAccessManager> defaultHttpClient();

// The current hook (empty when none) and its replacement; an empty hook restores the default. A hook
// usually calls the one it replaced (or defaultHttpClient()) and then adjusts the client.
HttpClientHook httpClientHook();
void setHttpClientHook(HttpClientHook hook);

} // namespace tavrin
