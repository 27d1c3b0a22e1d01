#pragma once

// Byte streams between the core and its peers: a socket, or a protocol layered over another stream.
// Received bytes are buffered in the stream until taken; the owner learns of new bytes and of the end
// through changed(). Every live stream is known, so that a stop can end them all at once.

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QObject>
#include <QSslSocket>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <stdexcept>

namespace tavrin::core {

using Millis = std::chrono::milliseconds;

namespace detail {
struct WaitState {
    std::coroutine_handle<> handle;
    bool done = false;
    bool fired = false;
    QMetaObject::Connection signal, destroyed;

    // Resumes the waiter once, from the event loop, whatever fires and however often.
    static void settle(const std::shared_ptr<WaitState>& s, bool fired) {
        if (s->done)
            return;
        s->done = true;
        s->fired = fired;
        QObject::disconnect(s->signal);
        QObject::disconnect(s->destroyed);
        QTimer::singleShot(0, QCoreApplication::instance(), [s] { s->handle.resume(); });
    }
};
struct WaitAwaiter {
    std::shared_ptr<WaitState> state;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) noexcept { state->handle = handle; }
    bool await_resume() const noexcept { return state->fired; }
};
} // namespace detail

// Waits for the next emission of signal on object: true, or false when limit passed first (a negative
// limit never passes). The object's destruction counts as an emission. Unlike a plain signal await it
// stays sound when the signal fires several times before the waiter runs again.
template <typename T, typename Signal>
QCoro::Task<bool> waitFor(T* object, Signal signal, std::chrono::milliseconds limit) {
    auto state = std::make_shared<detail::WaitState>();
    std::weak_ptr<detail::WaitState> weak = state;
    state->signal = QObject::connect(object, signal, QCoreApplication::instance(), [weak](auto&&...) {
        if (auto s = weak.lock())
            detail::WaitState::settle(s, true);
    });
    state->destroyed = QObject::connect(object, &QObject::destroyed, QCoreApplication::instance(), [weak] {
        if (auto s = weak.lock())
            detail::WaitState::settle(s, true);
    });
    if (limit.count() >= 0) {
        QTimer::singleShot(limit, QCoreApplication::instance(), [weak] {
            if (auto s = weak.lock())
                detail::WaitState::settle(s, false);
        });
    }
    detail::WaitAwaiter awaiter{state};
    co_return co_await awaiter;
}

// Why a connection could not be made; inbounds turn it into their reply (a SOCKS code, an HTTP status).
enum class FailureKind { General, Refused, Unreachable, Timeout, Blocked, Rejected, Unsupported };

class StreamError : public std::runtime_error {
public:
    StreamError(FailureKind kind, const QString& message)
        : std::runtime_error(message.toStdString()), _kind(kind), _message(message) {}
    FailureKind kind() const { return _kind; }
    const QString& message() const { return _message; }

private:
    FailureKind _kind;
    QString _message;
};

class Stream : public QObject {
    Q_OBJECT

public:
    ~Stream() override;

    qsizetype available() const { return _in.size(); }
    const QByteArray& buffered() const { return _in; }
    QByteArray take(qsizetype max = -1);
    // No more bytes will arrive (the peer closed, or an error); what is buffered can still be taken.
    bool ended() const { return _ended; }
    const QString& error() const { return _error; }

    virtual void write(const QByteArray& data) = 0;
    virtual qint64 pendingWrite() const = 0;
    // Sends what is pending, then closes.
    virtual void close() = 0;
    // Drops the connection at once.
    virtual void abort() = 0;
    // While paused the stream takes nothing more from its peer, so that a slow reader holds the sender.
    virtual void setPaused(bool paused) = 0;

    // Waits until more than `seen` bytes are buffered or the stream ended; false when the limit passed.
    QCoro::Task<bool> waitBeyond(qsizetype seen, Millis limit);
    // Exactly n bytes; throws StreamError when the stream ends first or the limit passes.
    QCoro::Task<QByteArray> readExactly(qsizetype n, Millis limit);
    // An HTTP header block up to and including the empty line; throws beyond max bytes.
    QCoro::Task<QByteArray> readHead(qsizetype max, Millis limit);

    // Closes the stream and deletes it once the close is done (what was written still goes out).
    static void closeLater(std::unique_ptr<Stream> stream);
    // Ends every live stream (the stop of the core) and counts those still alive.
    static void abortAll();
    static int liveCount();

signals:
    void changed();
    void drained();

protected:
    Stream();
    void received(const QByteArray& data);
    void finish(const QString& error = {});

private:
    QByteArray _in;
    bool _ended = false;
    QString _error;
};

// A stream over a connected TCP or TLS socket, which it owns.
class SocketStream : public Stream {
    Q_OBJECT

public:
    explicit SocketStream(QTcpSocket* socket);
    QTcpSocket* socket() const { return _socket; }

    void write(const QByteArray& data) override;
    qint64 pendingWrite() const override;
    void close() override;
    void abort() override;
    void setPaused(bool paused) override;

private:
    void pull();

    QTcpSocket* _socket;
    bool _paused = false;
};

// A QObject that other signals can be wired to, so that one await covers several of them.
class Waker : public QObject {
    Q_OBJECT
public:
    void fire() { emit fired(); }
signals:
    void fired();
};

// Emits stopping() when the core stops, so that waits in progress end at once.
class Lifetime : public QObject {
    Q_OBJECT
public:
    static Lifetime& instance();
    void stop() { emit stopping(); }
signals:
    void stopping();
};

// Outgoing connections. When a mark is set (traffic capture is on), every socket carries it so that
// the capture never takes the core's own connections.
void setSocketMark(quint32 mark);

// What a lookup under a domain strategy keeps, in the order it is dialed: "ipv4_only" and "ipv6_only"
// keep one family, "prefer_ipv6" puts IPv6 first, the others IPv4 first. Throws when nothing is left.
QList<QHostAddress> underStrategy(QList<QHostAddress> addresses, const QString& strategy,
                                  const QString& host);
// A name's addresses under strategy; an address is its own answer, as no lookup is made for it.
QCoro::Task<QList<QHostAddress>> resolve(const QString& host, Millis limit, const QString& strategy);
QCoro::Task<std::unique_ptr<QTcpSocket>> dialTcp(const QString& host, quint16 port, Millis limit,
                                                 const QString& strategy);

struct TlsOptions {
    QString serverName; // SNI and the name the certificate must carry
    QStringList alpn;
    bool insecure = false;
};
QCoro::Task<std::unique_ptr<QSslSocket>> dialTls(const QString& host, quint16 port, const TlsOptions& tls,
                                                 Millis limit, const QString& strategy);
// A connection to host:port through proxy (which resolves the name), TLS on top when tls is set
// (the certificate must carry host).
QCoro::Task<std::unique_ptr<QSslSocket>> dialThrough(const QNetworkProxy& proxy, const QString& host,
                                                     quint16 port, bool tls, Millis limit);

} // namespace tavrin::core
