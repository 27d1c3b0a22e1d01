#pragma once

// The process-wide HTTP client hook that sends the application's own requests to the provider's hosts
// through the core's local proxy (then direct), and every other request as the environment's proxy
// variables say, while the system-proxy mode is connected.

#include "base/http_clients.h"

#include <QNetworkProxyFactory>
#include <QNetworkReply>

#include <memory>

namespace tavrin {

// Answers each request with the rule of windows_proxy::findProxyForApi.
class ApiProxySelector final : public QNetworkProxyFactory {
public:
    QList<QNetworkProxy> queryProxy(const QNetworkProxyQuery& query) override;
    // "PROXY host:port; DIRECT" and the like as Qt proxies, in order; DIRECT when nothing is usable.
    static QList<QNetworkProxy> proxiesForRule(const QString& rule);
};

// Qt takes only the first proxy of a list, so "PROXY ...; DIRECT" needs this: requests go out through
// the client made with the selector, and one whose proxies are an HTTP proxy followed by DIRECT is
// sent again without a proxy when that proxy cannot be reached (the core's local proxy is down while
// the core restarts or after it died). Nothing reached the server in that case, so the request is
// never sent twice.
class ProxyFallbackClient final : public QNetworkAccessManager {
public:
    // proxied carries the proxy selector; direct is used without any proxy. This client's own proxy
    // factory tells which requests fall back: those it answers with an HTTP proxy, then DIRECT.
    ProxyFallbackClient(std::unique_ptr<QNetworkAccessManager> proxied,
                        std::unique_ptr<QNetworkAccessManager> direct);

    // The proxy failures that leave the request unsent, for a request to url.
    static bool unsentAfter(QNetworkReply::NetworkError error, const QUrl& url);

protected:
    QNetworkReply* createRequest(Operation op, const QNetworkRequest& request,
                                 QIODevice* outgoingData) override;

private:
    QNetworkAccessManager* _proxied;
    QNetworkAccessManager* _direct;
};

struct ApiThroughProxyOverrides {
    HttpClientHook previous; // current when installed; empty for the default factory
    int proxyPort = 0;
    std::shared_ptr<const void> token = std::make_shared<int>(0);

    // A client made by the previous hook (or the default factory) with the selector as its proxies,
    // falling back to one without a proxy while the local proxy does not answer.
    std::unique_ptr<QNetworkAccessManager> operator()() const;
};

} // namespace tavrin
