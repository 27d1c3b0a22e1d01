/*
 * Routes requests by a proxy rule and repeats one directly when its proxy could not be reached.
 * The hook builds two clients and puts them inside a ProxyFallbackClient, whose createRequest()
 * buffers the body and asks its own selector for the proxies. An HTTP proxy followed by a direct
 * entry gets a FallbackReply, which follows the proxied attempt and, if need be, a direct one; any
 * other answer returns the proxied client's reply as it is.
 */
#include "runtime/api_through_proxy_overrides.h"

#include "runtime/windows_proxy_state.h"

#include <QBuffer>
#include <QPointer>

namespace tavrin {

namespace {

// createRequest() is protected on the inner clients, so the operation is turned back into the
// matching public call. A custom verb is taken from the request attribute in which Qt stores it.
QNetworkReply* sendOn(QNetworkAccessManager& client, QNetworkAccessManager::Operation op,
                      const QNetworkRequest& request, const QByteArray& body) {
    switch (op) {
    case QNetworkAccessManager::HeadOperation:
        return client.head(request);
    case QNetworkAccessManager::GetOperation:
        return client.get(request);
    case QNetworkAccessManager::PutOperation:
        return client.put(request, body);
    case QNetworkAccessManager::PostOperation:
        return client.post(request, body);
    case QNetworkAccessManager::DeleteOperation:
        return client.deleteResource(request);
    default:
        return client.sendCustomRequest(
            request, request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray(), body);
    }
}

// The reply the caller holds: the proxied attempt, or the direct one after a proxy that could not be
// reached. It takes over the final attempt's status, headers, error and body once that has finished.
class FallbackReply final : public QNetworkReply {
public:
    // Operation, request and URL are set at once, so the caller can read them before an attempt
    // ends. Unbuffered keeps QIODevice from holding a second copy of what readData() hands out.
    FallbackReply(QNetworkAccessManager* parent, QNetworkAccessManager* direct,
                  QNetworkAccessManager::Operation op, const QNetworkRequest& request, QByteArray body)
        : QNetworkReply(parent), _direct(direct), _body(std::move(body)) {
        setOperation(op);
        setRequest(request);
        setUrl(request.url());
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }

    // Called by createRequest() for the proxied attempt and by attemptFinished() for the direct
    // one. Besides SSL errors nothing is passed on while an attempt runs, so progress and data of
    // an abandoned attempt never reach the caller.
    void follow(QNetworkReply* attempt) {
        _attempt = attempt;
        connect(attempt, &QNetworkReply::finished, this, [this, attempt] { attemptFinished(attempt); });
        connect(attempt, &QNetworkReply::sslErrors, this, &QNetworkReply::sslErrors);
    }

    // The aborted attempt still finishes, with a cancellation error that unsentAfter() does not
    // list, so it ends this reply through attemptFinished() without a direct retry. Once the reply
    // has finished there is no attempt left and this does nothing.
    void abort() override {
        if (_attempt)
            _attempt->abort();
    }
    // _data is filled only when the final attempt has ended, so this is 0 until then. With a body
    // of 10 bytes of which 4 were read, it gives 6.
    qint64 bytesAvailable() const override { return _data.size() - _read + QIODevice::bytesAvailable(); }
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char* data, qint64 maxSize) override {
        const qint64 n = std::min<qint64>(maxSize, _data.size() - _read);
        std::memcpy(data, _data.constData() + _read, size_t(n));
        _read += n;
        return n;
    }

private:
    void attemptFinished(QNetworkReply* attempt) {
        // Only the attempt being followed may settle this reply; _attempt is cleared below, so a
        // repeated finish is ignored.
        if (attempt != _attempt)
            return;
        _attempt = nullptr;
        // Deferred because this runs inside the attempt's own signal; its error, headers and body
        // are still read below.
        attempt->deleteLater();
        // Three conditions allow the retry: the direct client is unused, the error means nothing
        // was sent, and no HTTP status came back, since a status shows that something answered. A
        // refused connection without a status goes direct; an error with status 502 is handed to
        // the caller.
        if (_direct && ProxyFallbackClient::unsentAfter(attempt->error(), url()) &&
            !attempt->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
            // Taking the pointer out limits the fallback to one: if the direct attempt is refused
            // too, _direct is null and that error is delivered.
            QNetworkAccessManager* direct = std::exchange(_direct, nullptr);
            follow(sendOn(*direct, operation(), request(), _body));
            return;
        }
        // Attributes the attempt never set stay unset here too, so callers can still test them
        // with isValid().
        for (int a = 0; a < QNetworkRequest::User; ++a) {
            const QVariant value = attempt->attribute(QNetworkRequest::Attribute(a));
            if (value.isValid())
                setAttribute(QNetworkRequest::Attribute(a), value);
        }
        for (const auto& [name, value] : attempt->rawHeaderPairs())
            setRawHeader(name, value);
        // After a redirect the attempt's URL can differ from the one requested.
        setUrl(attempt->url());
        _data = attempt->readAll();
        if (attempt->error() != NoError)
            setError(attempt->error(), attempt->errorString());
        // All state is in place before the first signal, so a slot on any of them sees a finished
        // reply with its error and body. finished() comes last, as callers of QNetworkReply
        // expect.
        setFinished(true);
        emit metaDataChanged();
        if (attempt->error() != NoError)
            emit errorOccurred(attempt->error());
        if (!_data.isEmpty())
            emit readyRead();
        emit finished();
    }

    QNetworkAccessManager* _direct;
    QByteArray _body;
    QPointer<QNetworkReply> _attempt;
    QByteArray _data;
    qint64 _read = 0;
};

// Looks at the first two entries and ignores the rest. A proxy and then DIRECT qualifies; DIRECT
// alone, or two proxies in a row, does not.
bool proxyThenDirect(const QList<QNetworkProxy>& proxies) {
    return proxies.size() >= 2 && proxies[0].type() == QNetworkProxy::HttpProxy &&
           proxies[1].type() == QNetworkProxy::NoProxy;
}

} // namespace

ProxyFallbackClient::ProxyFallbackClient(std::unique_ptr<QNetworkAccessManager> proxied,
                                         std::unique_ptr<QNetworkAccessManager> direct)
    : _proxied(proxied.release()), _direct(direct.release()) {
    // The released pointers get this object as parent, which now deletes them.
    _proxied->setParent(this);
    _direct->setParent(this);
    // An explicit NoProxy is needed because a client left at its default would take up the
    // application-wide proxy.
    _direct->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    setObjectName(_proxied->objectName());
}

bool ProxyFallbackClient::unsentAfter(QNetworkReply::NetworkError error, const QUrl& url) {
    switch (error) {
    // A plain-HTTP request through a proxy connects to the proxy as to a server, so a proxy that is
    // down shows as a refused connection or an unknown host; nothing was sent either way.
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyNotFoundError:
        return true;
    // Over plain HTTP the proxy receives the request itself and may have passed it on before
    // closing or timing out, so the same two errors give false for an http URL and true for an
    // https one.
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyTimeoutError:
        // Over HTTPS the proxy only tunnels: a tunnel that failed carried nothing to the server.
        return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    default:
        return false;
    }
}

QNetworkReply* ProxyFallbackClient::createRequest(Operation op, const QNetworkRequest& request,
                                                  QIODevice* outgoingData) {
    // Read in full up front because the direct attempt may need the same bytes after the proxied
    // one has used them. No device means an empty body.
    const QByteArray body = outgoingData ? outgoingData->readAll() : QByteArray();
    QNetworkProxyFactory* selector = proxyFactory();
    if (!selector || !proxyThenDirect(selector->queryProxy(QNetworkProxyQuery(request.url()))))
        return sendOn(*_proxied, op, request, body);
    auto* reply = new FallbackReply(this, _direct, op, request, body);
    reply->follow(sendOn(*_proxied, op, request, body));
    return reply;
}

QList<QNetworkProxy> ApiProxySelector::queryProxy(const QNetworkProxyQuery& query) {
    return proxiesForRule(windows_proxy::findProxyForApi(query.url()));
}

// "PROXY localhost:8080; DIRECT" gives an HTTP proxy for localhost on port 8080, then NoProxy.
// Entries of another kind or with a bad address are skipped without an error.
QList<QNetworkProxy> ApiProxySelector::proxiesForRule(const QString& rule) {
    QList<QNetworkProxy> proxies;
    for (const QString& raw : rule.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        const QString part = raw.trimmed();
        if (part.compare(QLatin1String("DIRECT"), Qt::CaseInsensitive) == 0) {
            proxies.append(QNetworkProxy(QNetworkProxy::NoProxy));
            continue;
        }
        if (!part.startsWith(QLatin1String("PROXY "), Qt::CaseInsensitive))
            continue;
        QString address = part.mid(6).trimmed();
        QString user, password;
        // Splitting at the last @ and then at the first colon lets a password contain both:
        // "u:p@q:r@localhost:80" gives user u, password p@q:r and address localhost:80.
        if (const qsizetype at = address.lastIndexOf(QLatin1Char('@')); at >= 0) {
            const QString credentials = address.left(at);
            address = address.mid(at + 1);
            user = credentials.section(QLatin1Char(':'), 0, 0);
            password = credentials.section(QLatin1Char(':'), 1);
        }
        const qsizetype colon = address.lastIndexOf(QLatin1Char(':'));
        bool ok = false;
        // colon > 0 turns away a missing port (-1) and an empty host (0), as ok then stays false.
        // A port such as 70000 parses but is refused below, before quint16 could cut it down.
        const uint port = colon > 0 ? address.mid(colon + 1).toUInt(&ok) : 0;
        if (!ok || port == 0 || port > 65535)
            continue;
        proxies.append(
            QNetworkProxy(QNetworkProxy::HttpProxy, address.left(colon), quint16(port), user, password));
    }
    if (proxies.isEmpty())
        proxies.append(QNetworkProxy(QNetworkProxy::NoProxy));
    return proxies;
}

std::unique_ptr<QNetworkAccessManager> ApiThroughProxyOverrides::operator()() const {
    // Run twice, for the proxied and the direct client, so both come from the same source. A hook
    // that is empty or returns null leads to the default client.
    const auto made = [this] {
        std::unique_ptr<QNetworkAccessManager> client = previous ? previous() : nullptr;
        return client ? std::move(client) : defaultHttpClient();
    };
    std::unique_ptr<QNetworkAccessManager> proxied = made();
    proxied->setProxyFactory(new ApiProxySelector); // the client owns it
    auto client = std::make_unique<ProxyFallbackClient>(std::move(proxied), made());
    // A second selector, because each client deletes its own factory. This one serves
    // createRequest() in deciding whether a request may fall back; the one above picks the proxy
    // actually used.
    client->setProxyFactory(new ApiProxySelector);
    return client;
}

} // namespace tavrin
