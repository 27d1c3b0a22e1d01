/*
 * Turns the outbounds of the configuration into objects that open a stream to a destination.
 * makeOutbound picks the class by type and sets the lookup strategy, which open uses later when it
 * dials. A proxy outbound builds its stream in layers: TCP or TLS to the node, an HTTP upgrade,
 * WebSocket framing if asked for, and the VLESS or Trojan stream on top. Kinds that cannot be
 * carried still become outbounds, so the failure shows when a connection is tried and not when the
 * configuration is loaded.
 */
#include "src/outbounds.h"

#include <QSslConfiguration>
#include <QUuid>

#include <algorithm>

namespace tavrin::core {

using coreconfig::Json;
using coreconfig::member;

namespace {

// A null object or a missing key counts as false, so callers may pass an optional section without
// checking it first.
bool flag(const Json* json, std::string_view key) {
    const Json* v = json ? member(*json, key) : nullptr;
    return v && v->get<bool>();
}

class DirectOutbound : public Outbound {
public:
    using Outbound::Outbound;
    QCoro::Task<std::unique_ptr<Stream>> open(Destination to) override {
        auto socket = co_await dialTcp(to.host, to.port, kConnectLimit, lookupStrategy());
        // release gives up the local ownership, so the socket is not destroyed on return and lives
        // on in the stream.
        co_return std::make_unique<SocketStream>(socket.release());
    }
};

class BlockOutbound : public Outbound {
public:
    using Outbound::Outbound;
    QCoro::Task<std::unique_ptr<Stream>> open(Destination) override {
        throw StreamError(FailureKind::Blocked, QStringLiteral("blocked"));
        // Never reached, but the co_return makes this function a coroutine. The exception is
        // therefore raised where the caller awaits the task, as with the other outbounds, and not
        // at the call itself.
        co_return std::unique_ptr<Stream>();
    }
};

// A proxy kind this core cannot speak: each connection fails with the kind's name.
class UnsupportedOutbound : public Outbound {
public:
    // The kind is the phrase from unsupportedKind, such as "VLESS over gRPC", and becomes the
    // start of the error message.
    UnsupportedOutbound(QString tag, QString type, QString kind)
        : Outbound(std::move(tag), std::move(type)), _kind(std::move(kind)) {}
    QCoro::Task<std::unique_ptr<Stream>> open(Destination) override {
        throw StreamError(FailureKind::Unsupported, _kind + QStringLiteral(" is not supported by this core"));
        co_return std::unique_ptr<Stream>();
    }

private:
    QString _kind;
};

// Reads its settings once in the constructor and leaves them unchanged, so several open calls can
// share them while suspended.
class ProxyOutbound : public Outbound {
public:
    ProxyOutbound(const Json& json, QString tag, QString type) : Outbound(std::move(tag), std::move(type)) {
        _server = memberText(json, "server");
        // The document must carry server_port: the member is read through at once, with no
        // default.
        _port = quint16(member(json, "server_port")->get<int>());
        _uuid = memberText(json, "uuid");
        _password = memberText(json, "password");
        const Json* tls = member(json, "tls");
        _tlsOn = flag(tls, "enabled");
        if (tls) {
            _tls.serverName = memberText(*tls, "server_name");
            _tls.insecure = flag(tls, "insecure");
            for (const auto& p : coreconfig::stringList(member(*tls, "alpn")))
                _tls.alpn.append(QString::fromStdString(p));
        }
        const Json* transport = member(json, "transport");
        _transport = transport ? memberText(*transport, "type") : QString();
        if (transport) {
            _path = memberText(*transport, "path", QStringLiteral("/"));
            if (const Json* headers = member(*transport, "headers")) {
                // A header may list several values; each becomes an entry of its own under the
                // same name.
                for (auto it = headers->begin(); it != headers->end(); ++it) {
                    for (const auto& value : coreconfig::stringList(&it.value()))
                        _headers.append({QString::fromStdString(it.key()), QString::fromStdString(value)});
                }
            }
            if (const Json* earlyData = member(*transport, "max_early_data"))
                _earlyData = earlyData->get<quint32>();
            _earlyDataHeader = memberText(*transport, "early_data_header_name");
        }
        // HTTP upgrade sends its own host, else the TLS name; WebSocket a Host among its headers. Either
        // falls back to the server's address with its port.
        if (_transport == QLatin1String("httpupgrade")) {
            _host = memberText(*transport, "host");
            // With TLS on and no server name, this gives the server's address without its port.
            // Without TLS the host stays empty here, and the fallback below adds the port.
            if (_host.isEmpty() && _tlsOn)
                _host = _tls.serverName.isEmpty() ? _server : _tls.serverName;
        } else {
            // The first Host header with a value wins, in any letter case.
            for (const auto& [name, value] : std::as_const(_headers)) {
                if (_host.isEmpty() && name.compare(QLatin1String("Host"), Qt::CaseInsensitive) == 0)
                    _host = value;
            }
        }
        if (_host.isEmpty())
            _host = Destination{_server, _port}.toString();
        // Both transports need HTTP/1.1: offered when the document offers nothing.
        if (_tlsOn && _tls.alpn.isEmpty())
            _tls.alpn = QStringList{QStringLiteral("http/1.1")};
    }

    // Connects to the node, not to the destination: the lookup strategy serves the node's name,
    // while the destination travels inside the request header.
    QCoro::Task<std::unique_ptr<Stream>> open(Destination to) override {
        QByteArray uuid;
        if (type() == QLatin1String("vless")) {
            // Parsed before dialling, so a malformed id fails without opening a connection. The
            // header takes its 16 bytes, not its text.
            QUuid parsed = QUuid::fromString(_uuid);
            if (parsed.isNull())
                throw StreamError(FailureKind::General, QStringLiteral("the uuid is not a UUID"));
            uuid = parsed.toRfc4122();
        }
        std::unique_ptr<Stream> stream;
        if (_tlsOn) {
            auto socket = co_await dialTls(_server, _port, _tls, kConnectLimit, lookupStrategy());
            // The document's own ALPN list may offer h2. The upgrade below is an HTTP/1.1
            // exchange, so a node that picks h2 cannot be used.
            if (socket->sslConfiguration().nextNegotiatedProtocol() == "h2")
                throw StreamError(FailureKind::General,
                                  QStringLiteral("the node chose HTTP/2, which carries no upgrade"));
            stream = std::make_unique<SocketStream>(socket.release());
        } else {
            auto socket = co_await dialTcp(_server, _port, kConnectLimit, lookupStrategy());
            stream = std::make_unique<SocketStream>(socket.release());
        }
        const bool vless = type() == QLatin1String("vless");
        // Built before the upgrade because its first bytes may have to travel in the upgrade
        // request.
        const QByteArray request =
            vless ? VlessStream::requestHeader(uuid, to) : TrojanStream::requestHeader(_password, to);
        const bool websocket = _transport == QLatin1String("ws");
        // Early data: the first bytes the outbound writes ride in the upgrade request, base64url
        // without padding, in the header named, else appended to the path.
        QString path = _path;
        // Path and headers are copied because early data belongs to this connection; adding it to
        // the members would leak it into later ones.
        HeaderList headers = _headers;
        // With a 60-byte request and a limit of 40, 40 bytes ride in the upgrade and
        // request.mid(40) leaves 20 for the stream. With a limit of 0 or without WebSocket, the
        // whole request is left.
        const qsizetype early = websocket ? std::min(request.size(), qsizetype(_earlyData)) : 0;
        if (early > 0) {
            const QString encoded = QString::fromLatin1(
                request.left(early).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
            if (_earlyDataHeader.isEmpty())
                path += encoded;
            else
                headers.append({_earlyDataHeader, encoded});
        }
        co_await upgradeHttp(*stream, path, _host, headers, websocket, kConnectLimit);
        // Wrapped only after the upgrade, whose exchange is plain HTTP; framing starts with the
        // bytes that follow it. HTTP upgrade goes on with the bare stream.
        if (websocket)
            stream = std::make_unique<WebSocketStream>(std::move(stream));
        if (vless)
            co_return std::make_unique<VlessStream>(std::move(stream), request.mid(early));
        // Passes on just what early data has not sent, so the node receives each byte of the
        // request once.
        co_return std::make_unique<TrojanStream>(std::move(stream), request.mid(early));
    }

private:
    QString _server;
    quint16 _port = 0;
    QString _uuid, _password;
    bool _tlsOn = false;
    TlsOptions _tls;
    QString _transport, _path, _host;
    HeaderList _headers;
    quint32 _earlyData = 0;
    QString _earlyDataHeader;
};

// The name of what this core cannot carry for a proxy outbound, or empty when it can.
QString unsupportedKind(const Json& json, const QString& type) {
    if (type == QLatin1String("hysteria2"))
        return QStringLiteral("Hysteria2");
    if (type == QLatin1String("tuic"))
        return QStringLiteral("TUIC");
    if (type == QLatin1String("anytls"))
        return QStringLiteral("AnyTLS");
    const Json* tls = member(json, "tls");
    const Json* reality = tls ? member(*tls, "reality") : nullptr;
    QString name = type == QLatin1String("vless") ? QStringLiteral("VLESS") : QStringLiteral("Trojan");
    if (reality && flag(reality, "enabled"))
        return name + QStringLiteral(" REALITY");
    const Json* transport = member(json, "transport");
    QString kind = transport ? memberText(*transport, "type") : QString();
    if (kind.isEmpty())
        return name + QStringLiteral(" over bare TCP");
    if (kind == QLatin1String("grpc"))
        return name + QStringLiteral(" over gRPC");
    return {};
}

} // namespace

namespace {

// direct and block must be sorted out first, because unsupportedKind treats what it gets as a
// proxy and would call a direct outbound "Trojan over bare TCP".
std::unique_ptr<Outbound> outboundOf(const Json& json) {
    QString type = memberText(json, "type");
    QString tag = memberText(json, "tag");
    if (type == QLatin1String("direct"))
        return std::make_unique<DirectOutbound>(tag, type);
    if (type == QLatin1String("block"))
        return std::make_unique<BlockOutbound>(tag, type);
    if (QString kind = unsupportedKind(json, type); !kind.isEmpty())
        return std::make_unique<UnsupportedOutbound>(tag, type, kind);
    return std::make_unique<ProxyOutbound>(json, tag, type);
}

} // namespace

std::unique_ptr<Outbound> makeOutbound(const Json& json, const QString& lookupStrategy) {
    std::unique_ptr<Outbound> outbound = outboundOf(json);
    // The constructors do not take the strategy, so it is set here, before anyone can call open.
    outbound->setLookupStrategy(lookupStrategy);
    return outbound;
}

} // namespace tavrin::core
