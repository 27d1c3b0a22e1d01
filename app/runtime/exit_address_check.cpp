/*
 * Fetches a trace page over HTTPS, directly or through a local HTTP proxy, and extracts the IPv4
 * address it reports. checkExternalIp() creates a TraceExchange, which moves through its phases on
 * socket signals: connect, an optional CONNECT tunnel, TLS handshake, response head, body. Every
 * outcome passes through finish(), which closes the socket and resumes the coroutine from a queued
 * call. The coroutine then frees the exchange, decodes the body and searches it for the address.
 * Failures are logged by kind and give an absent result.
 */
#include "runtime/exit_address_check.h"

#include "config/build_config.h"

#include <QPointer>
#include <QRegularExpression>
#include <QSslSocket>
#include <QStringDecoder>

#include <coroutine>
#include <memory>

namespace tavrin {

namespace {

constexpr qsizetype kMaxHead = qsizetype{16} * 1024;

// How one exchange ended. kind names the failure for the log ("SocketException", "TimeoutException",
// "HandshakeException", "HttpException", "FormatException"); empty on an answer.
struct TraceAnswer {
    QString failure;
    // Stays 0 when the exchange fails before a response head was read.
    int status = 0;
    QByteArray body;
};

// Drives one request on one socket through its phases from socket signals and two timers, and hands
// the outcome to the awaiting coroutine in a later turn of the event loop (never from inside a socket
// signal, so the coroutine may delete the socket as soon as it resumes).
class TraceExchange final : public QObject {
public:
    TraceExchange(Scheduler& scheduler, const TraceEndpoint& endpoint, bool useProxy)
        : _scheduler(scheduler), _endpoint(endpoint), _useProxy(useProxy) {}
    ~TraceExchange() override { stopTimer(); }

    // To be called once, before awaiting. The handlers are connected before connectToHost() so
    // that no signal is missed.
    void begin() {
        _socket = new QSslSocket(this);
        // Through the proxy the socket's own peer is the proxy, so the certificate has to be
        // checked against the trace host by name.
        _socket->setPeerVerifyName(_endpoint.host);
        connect(_socket, &QAbstractSocket::connected, this, [this] { onConnected(); });
        connect(_socket, &QSslSocket::encrypted, this, [this] { sendRequest(); });
        connect(_socket, &QIODevice::readyRead, this, [this] { onReadable(); });
        connect(_socket, &QAbstractSocket::errorOccurred, this,
                [this](QAbstractSocket::SocketError error) { onError(error); });
        connect(_socket, &QSslSocket::sslErrors, this,
                [this] { finish(QStringLiteral("HandshakeException")); });
        // Armed before connectToHost(), so the limit covers the host name lookup as well as the
        // connection.
        armTimer(_endpoint.connectLimit);
        if (_useProxy)
            _socket->connectToHost(_endpoint.proxyHost, _endpoint.proxyPort);
        else
            _socket->connectToHost(_endpoint.host, _endpoint.port);
    }

    // Ready at once when the queued call in finish() has already run; otherwise the handle is
    // stored for that call to resume. It holds one waiter and moves the answer out, so an exchange
    // is awaited once.
    struct Awaiter {
        TraceExchange* exchange;
        bool await_ready() const noexcept { return exchange->_resumable; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { exchange->_waiter = handle; }
        TraceAnswer await_resume() { return std::move(exchange->_answer); }
    };

private:
    // Tunnel occurs only with the proxy. Done is final: the handlers and finish() return at once
    // when they see it.
    enum class Phase { Connecting, Tunnel, Handshake, Head, Body, Done };

    // Replaces the running timer, so each limit counts from the moment it is armed and not from
    // begin().
    void armTimer(Millis limit) {
        stopTimer();
        QPointer<TraceExchange> self(this);
        _timer = _scheduler.singleShot(limit, [self] {
            if (self) {
                // Cleared first, so that finish() does not cancel a timer that has already fired.
                self->_timerArmed = false;
                self->finish(QStringLiteral("TimeoutException"));
            }
        });
        _timerArmed = true;
    }
    void stopTimer() {
        if (_timerArmed)
            _scheduler.cancel(_timer);
        _timerArmed = false;
    }

    void onConnected() {
        // Through the core, its CONNECT answer and the handshake share one limit: both wait on the
        // node's round trips.
        armTimer(_endpoint.tunnelLimit);
        if (_useProxy) {
            _phase = Phase::Tunnel;
            const QByteArray target = _endpoint.host.toUtf8() + ':' + QByteArray::number(_endpoint.port);
            _socket->write("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
        } else {
            startTls();
        }
    }

    // Reached from onConnected() without a proxy, or once the proxy has accepted the CONNECT. The
    // limit armed in onConnected() keeps running; sendRequest() follows on the encrypted signal.
    void startTls() {
        _phase = Phase::Handshake;
        _socket->startClientEncryption();
    }

    void sendRequest() {
        _phase = Phase::Head;
        armTimer(_endpoint.answerLimit);
        _socket->write("GET " + _endpoint.path.toUtf8() + " HTTP/1.1\r\nHost: " + _endpoint.host.toUtf8() +
                       "\r\nUser-Agent: tavrin\r\nAccept: */*\r\nConnection: close\r\n\r\n");
    }

    // Data can arrive in any split, so it is collected in _buffer and each phase acts only once
    // its part is complete.
    void onReadable() {
        if (_phase == Phase::Done)
            return;
        _buffer += _socket->readAll();
        if (_phase == Phase::Tunnel) {
            const qsizetype end = _buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (_buffer.size() > kMaxHead)
                    finish(QStringLiteral("HttpException"));
                return;
            }
            // Anything but a 2xx from the proxy means there is no tunnel to the trace host.
            const QList<QByteArray> statusLine = _buffer.left(_buffer.indexOf("\r\n")).split(' ');
            // Text that is not a number gives 0, which the range check below refuses.
            const int status = statusLine.value(1).toInt();
            // In TLS the client speaks first, so nothing should follow the proxy's head, and bytes
            // already taken from the socket could not reach the handshake. For "HTTP/1.1 200 OK"
            // and the blank line, end is 15: 19 buffered bytes pass, 20 are refused.
            if (!statusLine.value(0).startsWith("HTTP/1.") || status < 200 || status > 299 ||
                _buffer.size() > end + 4) {
                finish(QStringLiteral("HttpException"));
                return;
            }
            // Drops the proxy's head, so that the trace host's answer starts at the front of the
            // buffer.
            _buffer.clear();
            startTls();
            return;
        }
        if (_phase == Phase::Head) {
            const qsizetype end = _buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (_buffer.size() > kMaxHead)
                    finish(QStringLiteral("HttpException"));
                return;
            }
            if (!parseHead(_buffer.left(end))) {
                finish(QStringLiteral("HttpException"));
                return;
            }
            _buffer.remove(0, end + 4);
            _phase = Phase::Body;
            armTimer(_endpoint.bodyLimit);
        }
        // Tested in the same call that finished the head: the whole body may have come with it,
        // and then no further readyRead would follow.
        if (_phase == Phase::Body)
            checkBody(false);
    }

    bool parseHead(const QByteArray& head) {
        // Splitting at LF leaves a CR at the end of each line, which the trimmed() calls remove.
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
        bool ok = false;
        _answer.status = statusLine.value(1).toInt(&ok);
        if (!statusLine.value(0).startsWith("HTTP/1.") || !ok)
            return false;
        for (const QByteArray& line : lines.mid(1)) {
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0)
                continue;
            // Header names are case-insensitive, so they are compared in lower case.
            const QByteArray name = line.left(colon).trimmed().toLower();
            const QByteArray value = line.mid(colon + 1).trimmed();
            if (name == "content-length") {
                _length = value.toLongLong(&ok);
                // Negative values are refused, which keeps -1 free to mean that no length was
                // given.
                if (!ok || _length < 0)
                    return false;
            } else if (name == "transfer-encoding" && value.toLower().contains("chunked")) {
                // checkBody() tests this before _length, so chunked framing wins when both headers
                // are present.
                _chunked = true;
            }
        }
        return true;
    }

    // Finishes once the body is complete; closed tells that the server has closed the connection.
    void checkBody(bool closed) {
        if (_chunked) {
            QByteArray decoded;
            // Decoding starts again from the front on each call and leaves _buffer unchanged, so a
            // chunk that is still incomplete is simply tried again when more bytes arrive.
            qsizetype at = 0;
            while (true) {
                const qsizetype lineEnd = _buffer.indexOf("\r\n", at);
                if (lineEnd < 0)
                    break;
                bool ok = false;
                // The size is hexadecimal, and an extension after a semicolon is ignored: "1a;x"
                // gives 26.
                const qsizetype size =
                    _buffer.mid(at, lineEnd - at).split(';').value(0).trimmed().toLongLong(&ok, 16);
                if (!ok || size < 0) {
                    finish(QStringLiteral("HttpException"));
                    return;
                }
                // The zero-size chunk ends the body; trailing header fields are not waited for.
                if (size == 0) {
                    _answer.body = decoded;
                    finish({});
                    return;
                }
                // Judged by the announced size, so an oversized chunk is refused before its data
                // arrives.
                if (decoded.size() + size > _endpoint.bodyCap) {
                    finish(QStringLiteral("HttpException"));
                    return;
                }
                // A chunk counts only with its closing CR LF. For "4\r\nabcd\r\n", lineEnd is 1
                // and 1 + 2 + 4 + 2 = 9 bytes are needed; at then moves to 9.
                if (_buffer.size() < lineEnd + 2 + size + 2)
                    break;
                decoded += _buffer.mid(lineEnd + 2, size);
                at = lineEnd + 2 + size + 2;
            }
            // The buffer also holds size lines and line breaks, hence the 1024 bytes on top of the
            // cap. A close before the zero-size chunk means the body was cut short.
            if (_buffer.size() > _endpoint.bodyCap + 1024 || closed)
                finish(QStringLiteral("HttpException"));
            return;
        }
        if (_length >= 0) {
            // A length of 0 completes at once, and bytes beyond the announced length are left out
            // of the answer.
            if (_length <= _endpoint.bodyCap && _buffer.size() >= _length) {
                _answer.body = _buffer.left(_length);
                finish({});
            } else if (_length > _endpoint.bodyCap || closed) {
                finish(QStringLiteral("HttpException"));
            }
            return;
        }
        // No length: the body ends with the connection.
        if (_buffer.size() > _endpoint.bodyCap) {
            finish(QStringLiteral("HttpException"));
        } else if (closed) {
            _answer.body = _buffer;
            finish({});
        }
    }

    void onError(QAbstractSocket::SocketError error) {
        if (_phase == Phase::Done)
            return;
        // In the body phase a close by the server can be the regular end, so the remaining bytes
        // are read and checkBody() decides whether the body is complete.
        if (error == QAbstractSocket::RemoteHostClosedError && _phase == Phase::Body) {
            _buffer += _socket->readAll();
            checkBody(true);
            if (_phase != Phase::Done)
                finish(QStringLiteral("HttpException"));
            return;
        }
        // Any error during the handshake counts as a handshake failure, including a plain close by
        // the peer.
        if (error == QAbstractSocket::SslHandshakeFailedError || _phase == Phase::Handshake)
            finish(QStringLiteral("HandshakeException"));
        else
            finish(QStringLiteral("SocketException"));
    }

    // The first outcome wins. The phase is set to Done before abort(), so nothing the abort sets
    // off can change the answer.
    void finish(QString failure) {
        if (_phase == Phase::Done)
            return;
        _phase = Phase::Done;
        stopTimer();
        _answer.failure = std::move(failure);
        disconnect(_socket, nullptr, this, nullptr);
        _socket->abort(); // closed forcefully whatever happened
        // The call is bound to this object, so it is dropped if the exchange is deleted before the
        // event loop gets to it.
        QMetaObject::invokeMethod(
            this,
            [this] {
                _resumable = true;
                // The handle is cleared before resuming, because the resumed coroutine deletes
                // this exchange; nothing here may touch a member after resume().
                if (auto waiter = std::exchange(_waiter, {}))
                    waiter.resume();
            },
            Qt::QueuedConnection);
    }

    Scheduler& _scheduler;
    const TraceEndpoint _endpoint;
    const bool _useProxy;
    QSslSocket* _socket = nullptr;
    Phase _phase = Phase::Connecting;
    Scheduler::TimerId _timer = 0;
    bool _timerArmed = false;
    QByteArray _buffer;
    qsizetype _length = -1;
    bool _chunked = false;
    TraceAnswer _answer;
    bool _resumable = false;
    std::coroutine_handle<> _waiter;
};

} // namespace

// Fields not set here keep the defaults of TraceEndpoint.
TraceEndpoint TraceEndpoint::fromBuild() {
    TraceEndpoint endpoint;
    endpoint.host = QString::fromUtf8(config::kTraceAddress.data(), qsizetype(config::kTraceAddress.size()));
    endpoint.proxyPort = quint16(config::kLocalProxyPort);
    return endpoint;
}

ExitAddressCheck::ExitAddressCheck(Scheduler& scheduler, RuntimeLogLine log, TraceEndpoint endpoint)
    : _scheduler(scheduler), _log(std::move(log)), _endpoint(std::move(endpoint)) {}

std::optional<QString> ExitAddressCheck::addressFromTraceBody(const QString& body) {
    static const QRegularExpression ipLine(QStringLiteral("(?:^|\\n)ip=([0-9.]+)"));
    static const QRegularExpression dotted(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}$"));
    const QRegularExpressionMatch match = ipLine.match(body);
    if (!match.hasMatch())
        return std::nullopt;
    const QString address = match.captured(1).trimmed();
    if (!dotted.match(address).hasMatch())
        return std::nullopt;
    return address;
}

// Uses _log after the wait, so this object has to outlive the returned task.
QCoro::Task<std::optional<QString>> ExitAddressCheck::checkExternalIp(bool useProxy) {
    auto exchange = std::make_unique<TraceExchange>(_scheduler, _endpoint, useProxy);
    exchange->begin();
    TraceExchange::Awaiter awaiter{exchange.get()};
    TraceAnswer answer = co_await awaiter;
    // Frees the socket before the answer is examined. This is allowed here because the resumption
    // never comes from inside a socket signal.
    exchange.reset();

    QString failure = answer.failure;
    std::optional<QString> address;
    // A status other than 200 gives an absent address without a log line, since failure stays
    // empty.
    if (failure.isEmpty() && answer.status == 200) {
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // decode() does its work only when converted to a QString, so the explicit type matters:
        // hasError() would have nothing to report before that.
        const QString body = decoder.decode(answer.body);
        if (decoder.hasError())
            failure = QStringLiteral("FormatException");
        else
            address = addressFromTraceBody(body);
    }
    if (!failure.isEmpty() && _log)
        _log(QStringLiteral("ext_ip_error use_proxy=%1 err=%2")
                 .arg(useProxy ? QStringLiteral("true") : QStringLiteral("false"), failure));
    co_return address;
}

} // namespace tavrin
