/*
 * Builds the protocol layers that carry proxied bytes over an inner stream each layer owns.
 * Written data passes through write and the virtual outgoing down to the inner stream; received
 * data arrives on the inner stream's changed signal and goes through the virtual incoming into the
 * layer's own buffer. upgradeHttp has to finish before a WebSocketStream takes over the stream it
 * upgraded. The concrete layers call start in their constructor bodies, which lets bytes flow to
 * their own incoming.
 */
#include "src/transports.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTimer>
#include <QtEndian>

#include <algorithm>

namespace tavrin::core {

namespace {

constexpr qsizetype kMaxFrame = qsizetype(16) * 1024 * 1024;

enum Opcode : quint8 { Continuation = 0, Text = 1, Binary = 2, Close = 8, Ping = 9, Pong = 10 };

// The address bytes of a destination: IPv4, IPv6 or a domain, with the protocol's type codes.
QByteArray addressBytes(const QString& host, char v4, char domain, char v6) {
    // The type codes differ by protocol: VLESS passes 1, 2, 3 and Trojan 1, 3, 4 for IPv4, domain
    // and IPv6. With Trojan's codes example.com becomes 3, 11 and the eleven bytes of the name.
    QByteArray out;
    QHostAddress ip;
    if (ip.setAddress(host) && ip.protocol() == QAbstractSocket::IPv4Protocol) {
        out.append(v4);
        quint32 raw = qToBigEndian(ip.toIPv4Address());
        out.append(reinterpret_cast<const char*>(&raw), 4);
    } else if (ip.setAddress(host) && ip.protocol() == QAbstractSocket::IPv6Protocol) {
        out.append(v6);
        Q_IPV6ADDR raw = ip.toIPv6Address();
        out.append(reinterpret_cast<const char*>(raw.c), 16);
    } else {
        QByteArray name = host.toUtf8().left(255);
        out.append(domain);
        out.append(char(name.size()));
        out.append(name);
    }
    return out;
}

QByteArray portBytes(quint16 port) {
    QByteArray out(2, Qt::Uninitialized);
    qToBigEndian(port, out.data());
    return out;
}

bool isAlphanumeric(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Go's shouldEscape for a URL path.
bool escapedInPath(char c) {
    return !isAlphanumeric(c) && !QByteArrayView("-_.~$&+,/:;=@").contains(c);
}

// Go's validEncoded for a URL path: what may stand in a path as written.
bool validInPath(QByteArrayView path) {
    // Some characters may stand as written although escapedInPath would escape them: "/a(b)" goes
    // out unchanged, while the blank in "/a(b) c" fails this check and requestTarget rewrites the
    // whole path as "/a%28b%29%20c".
    return std::all_of(path.begin(), path.end(), [](char c) {
        return QByteArrayView("!$&'()*+,;=:@[]%").contains(c) || !escapedInPath(c);
    });
}

} // namespace

QByteArray requestTarget(const QString& path) {
    // The document check has refused a "%" that begins no escape.
    const QByteArray written = path.toUtf8();
    if (written.startsWith('/') && validInPath(written))
        return written;
    // Decoding first keeps existing escapes from being escaped twice, but an escaped slash turns
    // into a plain one: "/a%2Fb c" goes out as "/a/b%20c". An empty path becomes "/".
    QByteArray decoded = QByteArray::fromPercentEncoding(written);
    if (!decoded.startsWith('/'))
        decoded.prepend('/');
    QByteArray out;
    for (char c : std::as_const(decoded)) {
        if (escapedInPath(c))
            out += '%' + QByteArray(1, c).toHex().toUpper();
        else
            out += c;
    }
    return out;
}

QString Destination::toString() const {
    QHostAddress ip;
    bool v6 = ip.setAddress(host) && ip.protocol() == QAbstractSocket::IPv6Protocol;
    return (v6 ? QLatin1Char('[') + host + QLatin1Char(']') : host) + QLatin1Char(':') +
           QString::number(port);
}

LayeredStream::LayeredStream(std::unique_ptr<Stream> inner) : _inner(std::move(inner)) {
    connect(_inner.get(), &Stream::changed, this, [this] {
        // Until start runs, bytes stay buffered in the inner stream, since a virtual call made
        // while this base is under construction would not reach the subclass's incoming.
        if (!_started)
            return;
        if (_inner->available() > 0)
            incoming(_inner->take());
        if (_inner->ended())
            finish(_inner->error());
    });
    connect(_inner.get(), &Stream::drained, this, &Stream::drained);
}

void LayeredStream::start() {
    _started = true;
    if (_inner->available() > 0)
        incoming(_inner->take());
    if (_inner->ended())
        finish(_inner->error());
}

void LayeredStream::write(const QByteArray& data) {
    if (ended())
        return;
    if (!_header.isEmpty())
        flushHeader(data);
    else
        outgoing(data);
}

void LayeredStream::sendHeaderWithFirstWrite(const QByteArray& header) {
    _header = header;
    // The timer covers the case where nothing is written within 200 ms; with this as its context
    // it is dropped when the stream is destroyed. An empty header leaves it nothing to do.
    QTimer::singleShot(200, this, [this] {
        if (!_header.isEmpty() && !ended())
            flushHeader();
    });
}

void LayeredStream::flushHeader(const QByteArray& data) {
    // Emptying _header before the call makes the header go out once, whether the timer or the
    // first write comes first.
    outgoing(std::exchange(_header, {}) + data);
}

void LayeredStream::abort() {
    _inner->abort();
    finish(QStringLiteral("aborted"));
}

QCoro::Task<void> upgradeHttp(Stream& stream, const QString& path, const QString& host,
                              const HeaderList& headers, bool websocket, Millis limit) {
    QByteArray key;
    QByteArray request = "GET " + requestTarget(path) + " HTTP/1.1\r\nHost: " + host.toUtf8() + "\r\n";
    if (websocket) {
        QByteArray nonce(16, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(nonce.data()), 4);
        key = nonce.toBase64();
        request += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                   "\r\nSec-WebSocket-Version: 13\r\n";
    } else {
        request += "Connection: Upgrade\r\nUpgrade: websocket\r\n";
    }
    for (const auto& [name, value] : headers) {
        if (name.compare(QLatin1String("Host"), Qt::CaseInsensitive) != 0)
            request += name.toUtf8() + ": " + value.toUtf8() + "\r\n";
    }
    request += "\r\n";
    stream.write(request);

    // readHead takes the bytes up to the empty line only; what the peer sent after it stays
    // buffered in stream and is picked up by the next layer's start.
    QByteArray head = co_await stream.readHead(qsizetype(16) * 1024, limit);
    QList<QByteArray> lines = head.split('\n');
    QList<QByteArray> status = lines.value(0).trimmed().split(' ');
    if (status.size() < 2 || !status[0].startsWith("HTTP/1.") || status[1] != "101")
        throw StreamError(FailureKind::General, QStringLiteral("upgrade refused: ") +
                                                    QString::fromLatin1(lines.value(0).trimmed()));
    if (!websocket)
        co_return;
    // The answer must carry the Base64 of the SHA-1 over the sent key and the fixed RFC 6455
    // suffix, which ties it to this request.
    QByteArray expected =
        QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11", QCryptographicHash::Sha1)
            .toBase64();
    for (const auto& line : lines) {
        qsizetype colon = line.indexOf(':');
        if (colon > 0 && line.left(colon).trimmed().toLower() == "sec-websocket-accept" &&
            line.mid(colon + 1).trimmed() == expected)
            co_return;
    }
    throw StreamError(FailureKind::General,
                      QStringLiteral("WebSocket answer without a valid Sec-WebSocket-Accept"));
}

WebSocketStream::WebSocketStream(std::unique_ptr<Stream> inner) : LayeredStream(std::move(inner)) {
    start();
}

QByteArray WebSocketStream::frame(quint8 opcode, const QByteArray& payload, bool masked) {
    QByteArray out;
    out.append(char(0x80 | opcode));
    quint8 maskBit = masked ? 0x80 : 0;
    qsizetype n = payload.size();
    // Up to 125 the length sits in the second byte; 126 announces two length bytes and 127 eight,
    // in network order. A masked binary frame of 300 bytes starts with 82 FE 01 2C.
    if (n < 126) {
        out.append(char(maskBit | n));
    } else if (n <= 0xffff) {
        out.append(char(maskBit | 126));
        QByteArray len(2, Qt::Uninitialized);
        qToBigEndian(quint16(n), len.data());
        out.append(len);
    } else {
        out.append(char(maskBit | 127));
        QByteArray len(8, Qt::Uninitialized);
        qToBigEndian(quint64(n), len.data());
        out.append(len);
    }
    if (!masked)
        return out + payload;
    // The same four bytes are sent and applied in memory order, so the byte order of the machine
    // does not matter.
    quint32 maskWord = QRandomGenerator::system()->generate();
    const char* mask = reinterpret_cast<const char*>(&maskWord);
    out.append(mask, 4);
    qsizetype start = out.size();
    out.append(payload);
    char* data = out.data() + start;
    for (qsizetype i = 0; i < n; ++i)
        data[i] = char(data[i] ^ mask[i % 4]);
    return out;
}

void WebSocketStream::outgoing(const QByteArray& data) {
    if (!_closing && !data.isEmpty())
        inner().write(frame(Binary, data));
}

// _closing is set by whichever side starts the close, so at most one Close frame goes out and no
// data frame follows it. The payload 03e8 is status 1000, a normal closure.
void WebSocketStream::close() {
    if (!_closing && !ended()) {
        _closing = true;
        inner().write(frame(Close, QByteArray::fromHex("03e8")));
    }
    inner().close();
}

void WebSocketStream::incoming(QByteArray data) {
    // A frame can arrive in pieces and one read can hold several, so bytes collect here until a
    // frame is complete. For 82 7E 01 2C the length is 300 and the header 4 bytes, so the loop
    // waits for 304 bytes.
    _pending += data;
    while (_pending.size() >= 2) {
        auto b0 = quint8(_pending[0]);
        auto b1 = quint8(_pending[1]);
        quint8 opcode = b0 & 0x0f;
        bool masked = b1 & 0x80;
        quint64 length = b1 & 0x7f;
        qsizetype header = 2;
        if (length == 126) {
            if (_pending.size() < 4)
                return;
            length = qFromBigEndian<quint16>(_pending.constData() + 2);
            header = 4;
        } else if (length == 127) {
            if (_pending.size() < 10)
                return;
            length = qFromBigEndian<quint64>(_pending.constData() + 2);
            header = 10;
        }
        // This check comes before the length is cast and added to header, as a 64-bit length from
        // the peer could overflow qsizetype.
        if (length > quint64(kMaxFrame)) {
            inner().abort();
            finish(QStringLiteral("WebSocket frame too large"));
            return;
        }
        qsizetype maskAt = header;
        if (masked)
            header += 4;
        if (_pending.size() < header + qsizetype(length))
            return;
        QByteArray payload = _pending.mid(header, qsizetype(length));
        if (masked) {
            for (qsizetype i = 0; i < payload.size(); ++i)
                payload[i] = char(payload[i] ^ _pending[maskAt + i % 4]);
        }
        _pending.remove(0, header + qsizetype(length));
        switch (opcode) {
        // Message boundaries and the text type are dropped, for the layer above sees a plain run
        // of bytes.
        case Continuation:
        case Text:
        case Binary:
            received(payload);
            break;
        case Ping:
            inner().write(frame(Pong, payload));
            break;
        case Pong:
            break;
        case Close:
            if (!_closing) {
                _closing = true;
                inner().write(frame(Close, payload.left(2)));
            }
            inner().close();
            finish();
            return;
        default:
            inner().abort();
            finish(QStringLiteral("unknown WebSocket opcode %1").arg(opcode));
            return;
        }
    }
}

QByteArray VlessStream::requestHeader(const QByteArray& uuid, const Destination& to) {
    QByteArray out;
    out.append(char(0)); // version
    out.append(uuid);
    out.append(char(0)); // no add-ons
    out.append(char(1)); // TCP
    out.append(portBytes(to.port));
    out.append(addressBytes(to.host, 1, 2, 3));
    return out;
}

VlessStream::VlessStream(std::unique_ptr<Stream> inner, const QByteArray& unsent)
    : LayeredStream(std::move(inner)) {
    sendHeaderWithFirstWrite(unsent);
    start();
}

void VlessStream::incoming(QByteArray data) {
    // The answer starts with a version byte, a length byte and that many bytes of add-ons,
    // possibly split over several reads. With a length of 3, five bytes are dropped and the rest
    // is passed on.
    if (!_headDone) {
        _head += data;
        if (_head.size() < 2 || _head.size() < 2 + quint8(_head[1]))
            return;
        data = _head.mid(2 + quint8(_head[1]));
        _head.clear();
        _headDone = true;
    }
    received(data);
}

QByteArray TrojanStream::requestHeader(const QString& password, const Destination& to) {
    // The 28 digest bytes become 56 lowercase hex characters; the password itself is not sent.
    QByteArray out = QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha224).toHex();
    out.append("\r\n");
    out.append(char(1)); // CONNECT
    out.append(addressBytes(to.host, 1, 3, 4));
    out.append(portBytes(to.port));
    out.append("\r\n");
    return out;
}

TrojanStream::TrojanStream(std::unique_ptr<Stream> inner, const QByteArray& unsent)
    : LayeredStream(std::move(inner)) {
    sendHeaderWithFirstWrite(unsent);
    start();
}

} // namespace tavrin::core
