#pragma once

// The process-wide HTTP client hook that sends the application's own requests to the provider's hosts
// through the core's local proxy (then direct), and every other request as the environment's proxy
// variables say, while the system-proxy mode is connected.

#include "core/http_clients.h"

#include <QNetworkProxyFactory>

#include <memory>

namespace tavrin {

// Answers each request with the rule of windows_proxy::findProxyForApi.
class ApiProxySelector final : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;
    // "PROXY host:port; DIRECT" and the like as Qt proxies, in order; DIRECT when nothing is usable.
    static QList<QNetworkProxy> proxiesForRule(const QString& rule);
};

struct ApiThroughProxyOverrides {
    HttpClientHook previous; // current when installed; empty for the default factory
    int proxyPort = 0;
    std::shared_ptr<const void> token = std::make_shared<int>(0);

    // A client made by the previous hook (or the default factory) with the selector as its proxies.
    std::unique_ptr<QNetworkAccessManager> operator()() const;
};

} // namespace tavrin
