/*
 * Wraps the previous client hook and gives each client a proxy factory that asks for a rule per
 * request and translates its text into Qt proxies.
 */
#include "services/runtime/api_through_proxy_overrides.h"

#include "services/runtime/windows_proxy_state.h"

namespace tavrin {

QList<QNetworkProxy> ApiProxySelector::queryProxy(const QNetworkProxyQuery& query) {
    return proxiesForRule(windows_proxy::findProxyForApi(query.url()));
}

QList<QNetworkProxy> ApiProxySelector::proxiesForRule(const QString& rule) {
    QList<QNetworkProxy> proxies;
    for (const QString& raw : rule.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString part = raw.trimmed();
        if (part.compare(QLatin1String("DIRECT"), Qt::CaseInsensitive) == 0) {
            proxies.append(QNetworkProxy(QNetworkProxy::NoProxy));
            continue;
        }
        // Entries of other kinds are skipped and the rest of the rule still counts.
        if (!part.startsWith(QLatin1String("PROXY "), Qt::CaseInsensitive))
            continue;
        QString address = part.mid(6).trimmed();
        QString user, password;
        if (const qsizetype at = address.lastIndexOf(QLatin1Char('@')); at >= 0) {
            const QString credentials = address.left(at);
            address = address.mid(at + 1);
            user = credentials.section(QLatin1Char(':'), 0, 0);
            password = credentials.section(QLatin1Char(':'), 1);
        }
        const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
        bool ok = false;
        // The colon must follow a non-empty host. Parsing as uint lets 70000 reach the range check
        // below, where a direct cast to quint16 would wrap it to 4464.
        const uint port = colon > 0 ? address.mid(colon + 1).toUInt(&ok) : 0;
        if (!ok || port == 0 || port > 65535)
            continue;
        proxies.append(
            QNetworkProxy(QNetworkProxy::HttpProxy, address.left(colon), quint16(port), user, password));
    }
    // Qt expects at least one entry from queryProxy.
    if (proxies.isEmpty())
        proxies.append(QNetworkProxy(QNetworkProxy::NoProxy));
    return proxies;
}

std::unique_ptr<QNetworkAccessManager> ApiThroughProxyOverrides::operator()() const {
    std::unique_ptr<QNetworkAccessManager> client = previous ? previous() : nullptr;
    if (!client)
        client = defaultHttpClient();
    // Replaces any proxy factory the previous hook had set on this client.
    client->setProxyFactory(new ApiProxySelector); // the client owns it
    return client;
}

} // namespace tavrin
