/*
 * Dials TCP and TLS connections from coroutines and wraps a connected socket as a buffered stream.
 * A dial resolves the host, then tries the addresses one after another, preparing each socket and
 * waiting for its signal, an error, the limit or shutdown. Afterwards socket signals drive
 * SocketStream::pull, which appends to the buffer in Stream and emits changed; that wakes
 * waitBeyond and the reads built on it. The set of live streams and the socket mark are shared by
 * the whole process without a lock, so this code belongs on one thread. The mark has to be set
 * before the dials that should carry it.
 */
#include "src/stream.h"

#include <QHostInfo>
#include <QNetworkProxy>
#include <QPointer>
#include <QSet>
#include <QSslConfiguration>

#include <sys/socket.h>

namespace tavrin::core {

namespace {

// Holds plain pointers that own nothing: the constructor of Stream adds itself and the destructor
// takes itself out. Being a local static, the set exists from its first use.
QSet<Stream*>& liveStreams() {
    static QSet<Stream*> streams;
    return streams;
}

quint32 gMark = 0;

// Bounds what Qt reads ahead of pull. While a stream is paused the socket fills up to this size
// and stops reading, and TCP then holds the peer back.
constexpr qint64 kSocketReadBuffer = qint64(256) * 1024;

FailureKind kindOf(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return FailureKind::Refused;
    case QAbstractSocket::HostNotFoundError:
    case QAbstractSocket::NetworkError:
        return FailureKind::Unreachable;
    case QAbstractSocket::SocketTimeoutError:
        return FailureKind::Timeout;
    default:
        return FailureKind::General;
    }
}

// Binds the socket before it connects so that the mark is on it from the first packet.
void prepareSocket(QAbstractSocket& socket, const QHostAddress& target) {
    socket.setReadBufferSize(kSocketReadBuffer);
    // Without a mark there is no need to bind, and the system picks the local address on
    // connecting.
    if (gMark == 0)
        return;
    // The bind creates the descriptor, so its family must be the target's or the later connect
    // fails. Port 0 lets the system choose.
    bool v6 = target.protocol() == QAbstractSocket::IPv6Protocol;
    if (!socket.bind(v6 ? QHostAddress(QHostAddress::AnyIPv6) : QHostAddress(QHostAddress::AnyIPv4), 0))
        throw StreamError(FailureKind::General, QStringLiteral("cannot bind: ") + socket.errorString());
    int mark = int(gMark);
    // Works only after the bind, as there is no descriptor before it. A failure gives up this
    // address rather than connecting without the mark; Linux wants a privilege for SO_MARK.
    if (setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
        throw StreamError(FailureKind::General, QStringLiteral("cannot mark the socket"));
}

// Waits for `done` on the socket, an error or the limit; throws on the latter two.
template <typename Socket, typename Signal>
QCoro::Task<void> awaitSocket(Socket* socket, Signal done, Millis limit, const QString& what) {
    // The waker is the context of all connections below. It lives in the coroutine's frame, so
    // they end with it and the lambdas cannot touch the flags afterwards.
    Waker waker;
    bool failed = false;
    QObject::connect(socket, done, &waker, &Waker::fire);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &waker, [&] {
        failed = true;
        waker.fire();
    });
    bool stopping = false;
    QObject::connect(&Lifetime::instance(), &Lifetime::stopping, &waker, [&] {
        stopping = true;
        waker.fire();
    });
    // One waker serves success, error and shutdown alike; the flags tell them apart afterwards,
    // and neither being set means that done arrived.
    bool fired = co_await waitFor(&waker, &Waker::fired, limit);
    if (!fired)
        throw StreamError(FailureKind::Timeout, what + QStringLiteral(" timed out"));
    if (stopping)
        throw StreamError(FailureKind::General, QStringLiteral("the core is stopping"));
    if (failed)
        throw StreamError(kindOf(socket->error()), socket->errorString());
}

} // namespace

Stream::Stream() {
    liveStreams().insert(this);
}

Stream::~Stream() {
    liveStreams().remove(this);
}

// A negative max takes everything. With 10 bytes buffered, take(4) returns the first 4 and leaves
// 6.
QByteArray Stream::take(qsizetype max) {
    if (max < 0 || max >= _in.size())
        return std::exchange(_in, {});
    QByteArray head = _in.left(max);
    _in.remove(0, max);
    return head;
}

void Stream::received(const QByteArray& data) {
    if (data.isEmpty())
        return;
    _in += data;
    emit changed();
}

void Stream::finish(const QString& error) {
    // The first end wins: a socket often reports both an error and a disconnect, and the later one
    // must not replace the text or emit changed again.
    if (_ended)
        return;
    _ended = true;
    _error = error;
    emit changed();
}

// Returns false only on a timeout. True means more than seen bytes or the end of the stream, so
// the caller has to look again at both. The limit starts anew with each changed signal: it bounds
// a silence, not the whole wait.
QCoro::Task<bool> Stream::waitBeyond(qsizetype seen, Millis limit) {
    QPointer<Stream> self(this);
    while (_in.size() <= seen && !_ended) {
        bool fired = co_await waitFor(this, &Stream::changed, limit);
        if (!fired)
            co_return false;
    }
    co_return true;
}

QCoro::Task<QByteArray> Stream::readExactly(qsizetype n, Millis limit) {
    // The size is tested before the end, so bytes that arrived before the peer closed can still be
    // read.
    while (_in.size() < n) {
        if (_ended)
            throw StreamError(FailureKind::General, QStringLiteral("connection closed"));
        bool more = co_await waitBeyond(_in.size(), limit);
        if (!more)
            throw StreamError(FailureKind::Timeout, QStringLiteral("read timed out"));
    }
    co_return take(n);
}

QCoro::Task<QByteArray> Stream::readHead(qsizetype max, Millis limit) {
    for (;;) {
        // Searched from the start each time, so a terminator split between two arrivals is found.
        // The result includes the blank line, and whatever follows stays buffered for the next
        // read.
        qsizetype end = _in.indexOf("\r\n\r\n");
        if (end >= 0)
            co_return take(end + 4);
        // Tested only when no complete head was found, so data following the head does not count
        // against max.
        if (_in.size() > max)
            throw StreamError(FailureKind::General, QStringLiteral("header too long"));
        if (_ended)
            throw StreamError(FailureKind::General, QStringLiteral("connection closed"));
        bool more = co_await waitBeyond(_in.size(), limit);
        if (!more)
            throw StreamError(FailureKind::Timeout, QStringLiteral("read timed out"));
    }
}

// Takes over a stream its owner is done with and keeps it alive until the output still queued has
// gone out.
void Stream::closeLater(std::unique_ptr<Stream> stream) {
    stream->close();
    // Nothing is left to send, so the unique_ptr destroys the stream on return.
    if (stream->ended() && stream->pendingWrite() == 0)
        return;
    // From here the stream deletes itself, on its end or after 10 seconds. It is the context of
    // both callbacks, so neither runs after its deletion. deleteLater is needed because the stream
    // is still emitting changed at that moment.
    Stream* s = stream.release();
    connect(s, &Stream::changed, s, [s] {
        if (s->ended())
            s->deleteLater();
    });
    // A peer that never reads must not keep the stream forever.
    QTimer::singleShot(10000, s, [s] {
        s->abort();
        s->deleteLater();
    });
}

void Stream::abortAll() {
    // Works on a copy, because an abort can lead to streams being destroyed, which changes the
    // set. The guarded pointers turn null for those and are skipped.
    const auto streams = liveStreams().values();
    QList<QPointer<Stream>> guarded;
    for (Stream* s : streams)
        guarded.append(s);
    for (const auto& s : guarded) {
        if (s)
            s->abort();
    }
}

int Stream::liveCount() {
    return int(liveStreams().size());
}

// Takes ownership of the socket by becoming its parent.
SocketStream::SocketStream(QTcpSocket* socket) : _socket(socket) {
    _socket->setParent(this);
    _socket->setReadBufferSize(kSocketReadBuffer);
    // A relay forwards what it has at once; Nagle's wait only adds latency to each exchange.
    _socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(_socket, &QTcpSocket::readyRead, this, &SocketStream::pull);
    connect(_socket, &QTcpSocket::disconnected, this, [this] {
        // Pulled before finish, so that the last bytes are in the buffer when waiters learn of the
        // end.
        pull();
        finish();
    });
    connect(_socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        pull();
        // A peer closing the connection is a normal end and leaves the error empty.
        finish(error == QAbstractSocket::RemoteHostClosedError ? QString() : _socket->errorString());
    });
    // Both signals feed drained because pendingWrite counts both queues of a TLS socket.
    connect(_socket, &QTcpSocket::bytesWritten, this, &Stream::drained);
    if (auto* tls = qobject_cast<QSslSocket*>(_socket))
        connect(tls, &QSslSocket::encryptedBytesWritten, this, &Stream::drained);
    // Signals emitted before the connections above were made are lost, so the present state is
    // read once: a closed socket ends the stream, and bytes already waiting are fetched.
    if (_socket->state() != QAbstractSocket::ConnectedState)
        finish(QStringLiteral("not connected"));
    else
        pull();
}

void SocketStream::pull() {
    if (!_paused && _socket->bytesAvailable() > 0)
        received(_socket->readAll());
}

void SocketStream::write(const QByteArray& data) {
    // After the end, or once closing has begun, the data is dropped without an error.
    if (!ended() && _socket->state() == QAbstractSocket::ConnectedState)
        _socket->write(data);
}

// A TLS socket has two queues, plain bytes not yet encrypted and encrypted bytes not yet sent.
// Counting only the first could report zero with data still unsent.
qint64 SocketStream::pendingWrite() const {
    qint64 pending = _socket->bytesToWrite();
    if (auto* tls = qobject_cast<QSslSocket*>(_socket))
        pending += tls->encryptedBytesToWrite();
    return pending;
}

void SocketStream::close() {
    // disconnectFromHost first sends what is queued and then emits disconnected, which calls
    // finish. An unconnected socket emits nothing, so the stream is ended here.
    if (_socket->state() == QAbstractSocket::UnconnectedState)
        finish();
    else
        _socket->disconnectFromHost();
}

void SocketStream::abort() {
    // Drops the queued output. finish follows because a socket that was not connected emits no
    // disconnected signal, and waiters must still wake.
    _socket->abort();
    finish(QStringLiteral("aborted"));
}

void SocketStream::setPaused(bool paused) {
    _paused = paused;
    // On resuming, readyRead is not repeated for bytes already waiting, so they are fetched here.
    // On pausing this does nothing.
    pull();
}

Lifetime& Lifetime::instance() {
    static Lifetime lifetime;
    return lifetime;
}

// Applies to sockets prepared from now on; 0 turns marking off.
void setSocketMark(quint32 mark) {
    gMark = mark;
}

// The two "only" strategies drop the other family and fail when nothing remains. Any other value
// merely orders: "prefer_ipv6" puts IPv6 first, everything else, the empty string included, IPv4.
// The result is never empty.
QList<QHostAddress> underStrategy(QList<QHostAddress> addresses, const QString& strategy,
                                  const QString& host) {
    if (addresses.isEmpty())
        throw StreamError(FailureKind::Unreachable, QStringLiteral("cannot resolve ") + host);
    const auto isV4 = [](const QHostAddress& a) { return a.protocol() == QAbstractSocket::IPv4Protocol; };
    if (strategy == QLatin1String("ipv4_only") || strategy == QLatin1String("ipv6_only")) {
        const bool v4 = strategy == QLatin1String("ipv4_only");
        addresses.removeIf([&](const QHostAddress& a) { return isV4(a) != v4; });
        if (addresses.isEmpty())
            throw StreamError(FailureKind::Unreachable, (v4 ? QStringLiteral("no IPv4 address for ")
                                                            : QStringLiteral("no IPv6 address for ")) +
                                                            host);
    }
    const bool v6First = strategy == QLatin1String("prefer_ipv6");
    // The resolver's order is kept inside each family: v6a, v4a, v6b, v4b becomes v4a, v4b, v6a,
    // v6b by default.
    std::stable_partition(addresses.begin(), addresses.end(),
                          [&](const QHostAddress& a) { return isV4(a) != v6First; });
    return addresses;
}

QCoro::Task<QList<QHostAddress>> resolve(const QString& host, Millis limit, const QString& strategy) {
    QHostAddress literal;
    // An address in text needs no lookup and is returned whatever the strategy says.
    if (literal.setAddress(host))
        co_return QList<QHostAddress>{literal};
    Waker waker;
    QHostInfo info;
    bool done = false;
    // On shutdown info keeps its default, no error and no addresses, so underStrategy throws
    // "cannot resolve".
    QObject::connect(&Lifetime::instance(), &Lifetime::stopping, &waker, &Waker::fire);
    // With the waker as context, an answer arriving after a timeout is not delivered to the locals
    // that are gone.
    QHostInfo::lookupHost(host, &waker, [&](const QHostInfo& result) {
        info = result;
        done = true;
        waker.fire();
    });
    if (!done) {
        bool fired = co_await waitFor(&waker, &Waker::fired, limit);
        if (!fired)
            throw StreamError(FailureKind::Timeout,
                              QStringLiteral("lookup of ") + host + QStringLiteral(" timed out"));
    }
    if (info.error() != QHostInfo::NoError)
        throw StreamError(FailureKind::Unreachable, QStringLiteral("cannot resolve ") + host);
    co_return underStrategy(info.addresses(), strategy, host);
}

QCoro::Task<std::unique_ptr<QTcpSocket>> dialTcp(const QString& host, quint16 port, Millis limit,
                                                 const QString& strategy) {
    auto addresses = co_await resolve(host, limit, strategy);
    std::optional<StreamError> last;
    for (const auto& address : addresses) {
        // Each address gets a new socket and the full limit: three silent addresses at 10 seconds
        // take up to 30, besides the lookup.
        auto socket = std::make_unique<QTcpSocket>();
        try {
            prepareSocket(*socket, address);
            socket->connectToHost(address, port);
            co_await awaitSocket(socket.get(), &QTcpSocket::connected, limit, QStringLiteral("connect"));
            co_return socket;
        } catch (const StreamError& e) {
            last = e;
        }
    }
    // Always set here: resolve returns at least one address, and each failed attempt stores its
    // error.
    throw *last;
}

QCoro::Task<std::unique_ptr<QSslSocket>> dialTls(const QString& host, quint16 port, const TlsOptions& tls,
                                                 Millis limit, const QString& strategy) {
    auto addresses = co_await resolve(host, limit, strategy);
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    if (!tls.alpn.isEmpty()) {
        QList<QByteArray> protocols;
        for (const auto& p : tls.alpn)
            protocols.append(p.toUtf8());
        config.setAllowedNextProtocols(protocols);
    }
    if (tls.insecure)
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
    // The socket connects to an address, so the name for SNI and for the certificate check has to
    // be given separately.
    QString peerName = tls.serverName.isEmpty() ? host : tls.serverName;
    std::optional<StreamError> last;
    for (const auto& address : addresses) {
        auto socket = std::make_unique<QSslSocket>();
        socket->setSslConfiguration(config);
        try {
            prepareSocket(*socket, address);
            socket->connectToHostEncrypted(address.toString(), port, peerName);
            // encrypted comes after both the TCP connect and the handshake, so one limit covers
            // the two, and a connect that hangs is also reported as a TLS handshake timeout.
            co_await awaitSocket(socket.get(), &QSslSocket::encrypted, limit,
                                 QStringLiteral("TLS handshake"));
            co_return socket;
        } catch (const StreamError& e) {
            QString detail = e.message();
            // The first certificate error says more than the socket's general text; the failure
            // kind stays the same.
            if (!socket->sslHandshakeErrors().isEmpty())
                detail = QStringLiteral("TLS: ") + socket->sslHandshakeErrors().first().errorString();
            last = StreamError(e.kind(), detail);
        }
    }
    throw *last;
}

// Hands host to the socket without calling resolve, and makes a single attempt whose error goes
// straight to the caller. A QSslSocket serves both cases, as it stays a plain TCP socket until
// encryption is started.
QCoro::Task<std::unique_ptr<QSslSocket>> dialThrough(const QNetworkProxy& proxy, const QString& host,
                                                     quint16 port, bool tls, Millis limit) {
    auto socket = std::make_unique<QSslSocket>();
    socket->setReadBufferSize(kSocketReadBuffer);
    socket->setProxy(proxy);
    if (tls) {
        socket->connectToHostEncrypted(host, port);
        co_await awaitSocket(socket.get(), &QSslSocket::encrypted, limit, QStringLiteral("TLS handshake"));
    } else {
        socket->connectToHost(host, port);
        co_await awaitSocket(socket.get(), &QTcpSocket::connected, limit, QStringLiteral("connect"));
    }
    co_return socket;
}

} // namespace tavrin::core
