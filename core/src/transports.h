#pragma once

// What the proxy outbound layers over its TLS connection: the HTTP upgrade of the ws and httpupgrade
// transports, WebSocket framing (RFC 6455, client side), and the VLESS and Trojan request headers.

#include "src/stream.h"

#include <QList>
#include <QPair>

namespace tavrin::core {

// A stream that carries its bytes over another stream, which it owns.
class LayeredStream : public Stream {
    Q_OBJECT

public:
    explicit LayeredStream(std::unique_ptr<Stream> inner);

    void write(const QByteArray& data) override;
    qint64 pendingWrite() const override { return _inner->pendingWrite(); }
    void close() override { _inner->close(); }
    void abort() override;
    void setPaused(bool paused) override { _inner->setPaused(paused); }

protected:
    // Bytes from the inner stream; the default passes them on.
    virtual void incoming(QByteArray data) { received(data); }
    virtual void outgoing(const QByteArray& data) { _inner->write(data); }
    Stream& inner() { return *_inner; }
    // Feeds what the inner stream holds; called once the subclass is ready.
    void start();
    // A request header that goes out with the first bytes written (nodes take header and payload
    // together without waiting for more), or by itself after a moment for protocols where the server
    // speaks first.
    void sendHeaderWithFirstWrite(const QByteArray& header);

private:
    void flushHeader(const QByteArray& data = {});

    std::unique_ptr<Stream> _inner;
    bool _started = false;
    QByteArray _header;
};

using HeaderList = QList<QPair<QString, QString>>;

// The request target the real core sends for a transport path, Go's URL path form: the path as written
// when it is a validly escaped path that begins with "/", else the decoded path escaped, so that a "?"
// goes out as "%3F" and a blank as "%20".
QByteArray requestTarget(const QString& path);

// Sends an HTTP/1.1 upgrade request for path (as requestTarget) with Host and headers over stream and
// reads the 101 answer; with websocket the request carries a key and the answer must prove it. A
// "Host" among headers is not sent. Throws StreamError.
QCoro::Task<void> upgradeHttp(Stream& stream, const QString& path, const QString& host,
                              const HeaderList& headers, bool websocket, Millis limit);

// Binary WebSocket messages over an upgraded stream; control frames are answered here.
class WebSocketStream : public LayeredStream {
    Q_OBJECT

public:
    explicit WebSocketStream(std::unique_ptr<Stream> inner);
    void close() override;

    // One client frame (masked), for tests and the framing itself.
    static QByteArray frame(quint8 opcode, const QByteArray& payload, bool masked = true);

protected:
    void incoming(QByteArray data) override;
    void outgoing(const QByteArray& data) override;

private:
    QByteArray _pending;
    bool _closing = false;
};

// The destination of a proxied connection as the protocols encode it.
struct Destination {
    QString host; // an IP address in text or a domain name
    quint16 port = 0;
    QString toString() const;
};

// VLESS (version 0, no add-ons): the request header goes out with the first bytes; the answer's header
// is dropped before the first bytes are passed on. unsent is what of requestHeader the transport has not
// carried already (as WebSocket early data).
class VlessStream : public LayeredStream {
    Q_OBJECT

public:
    VlessStream(std::unique_ptr<Stream> inner, const QByteArray& unsent);
    static QByteArray requestHeader(const QByteArray& uuid, const Destination& to);

protected:
    void incoming(QByteArray data) override;

private:
    QByteArray _head;
    bool _headDone = false;
};

// Trojan: hex SHA-224 of the password, then a SOCKS-style CONNECT; no answer header. unsent as for VLESS.
class TrojanStream : public LayeredStream {
    Q_OBJECT

public:
    TrojanStream(std::unique_ptr<Stream> inner, const QByteArray& unsent);
    static QByteArray requestHeader(const QString& password, const Destination& to);
};

} // namespace tavrin::core
