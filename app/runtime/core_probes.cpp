/*
 * Times round trips through a local proxy, using coroutines over Qt sockets. Each single probe
 * checks its arguments, wraps a new socket in a shared ProbeLink and passes a run coroutine to
 * limited(), which sets it against a time limit and closes the link afterwards. Inside a run,
 * connection steps complete through until(), and replies arrive through a reader attached to the
 * link. Failures travel as false from a step or as SocketReadError from a read, and both become an
 * absent result. Closing the link wakes a waiting run, so its socket waits must go through the
 * link or its readers.
 */
#include "runtime/core_probes.h"

#include "base/async.h"
#include "base/completion.h"
#include "config/build_config.h"

#include <QHostAddress>
#include <QSslSocket>
#include <QStringList>
#include <QTcpSocket>

#include <algorithm>
#include <utility>

namespace tavrin {

namespace {

constexpr Millis kTunnelDelayLimit{6000};
constexpr Millis kSocksTryLimit{1000};
const QString kProbeUser = QStringLiteral("tn");

// Gives a close by the peer the same text as the disconnected handler in resume(), so the reason
// does not depend on which of the two signals comes first.
QString socketFailure(QAbstractSocket* socket) {
    return socket->error() == QAbstractSocket::RemoteHostClosedError ? QStringLiteral("closed")
                                                                     : socket->errorString();
}

// The floor of 1 keeps a successful measurement from reading as zero: clock readings of 500 and
// 500 give 1, readings of 500 and 542 give 42.
int elapsedMs(const Clock& clock, Millis start) {
    return int(std::max<Millis::rep>(1, (clock.monotonic() - start).count()));
}

// The four address bytes of a dotted IPv4 address, each part one to three decimal digits up to 255.
std::optional<QByteArray> ipv4Bytes(const QString& address) {
    const QStringList parts = address.split(u'.');
    if (parts.size() != 4)
        return std::nullopt;
    QByteArray bytes;
    for (const QString& part : parts) {
        // Refuses the signs and blanks that toInt() would accept, and caps the value at 999 so
        // that toInt() cannot overflow.
        if (part.isEmpty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](QChar c) { return c >= u'0' && c <= u'9'; }))
            return std::nullopt;
        const int value = part.toInt();
        if (value > 255)
            return std::nullopt;
        bytes.append(char(value));
    }
    return bytes;
}

// One probe's connection with its readers. The probe's coroutine and its time limit share it, so a
// reply that arrives after the limit finds the connection closed rather than freed. The socket is
// deleted later: the last owner may let go inside one of its signals.
class ProbeLink {
public:
    explicit ProbeLink(QAbstractSocket* socket) : _socket(socket) {}
    // close() runs while the readers and the socket still exist: it fails pending reads and ends
    // the readers' subscriptions before the members are destroyed.
    ~ProbeLink() {
        close();
        _socket->deleteLater();
    }
    ProbeLink(const ProbeLink&) = delete;
    ProbeLink& operator=(const ProbeLink&) = delete;

    QAbstractSocket* socket() const { return _socket; }

    // The link owns the reader through a pointer, so the returned reference stays valid until the
    // link is destroyed, even when later readers grow the vector. On a closed link the reader is
    // failed at once, so a read throws instead of waiting for bytes that cannot come.
    template <typename Reader> Reader& attach() {
        auto reader = std::make_unique<Reader>(_socket);
        Reader& attached = *reader;
        if (_closed)
            attached.fail(QStringLiteral("closed"));
        _readers.push_back(std::move(reader));
        return attached;
    }

    QCoro::Task<bool> connectLoopback(quint16 port) {
        // Listening first: a failure may be reported inside the call that starts the step.
        QCoro::Task<bool> connected = until(_socket, &QAbstractSocket::connected);
        _socket->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
        co_return co_await std::move(connected);
    }

    // A TLS client handshake over the open connection, verifying the peer as serverName (also sent as
    // the server name indication).
    QCoro::Task<bool> encrypt(QString serverName) {
        // Null when the link was built on a plain QTcpSocket, which has no TLS; the step then
        // fails without touching the connection.
        auto* tls = qobject_cast<QSslSocket*>(_socket);
        if (!tls || _closed)
            co_return false;
        tls->setPeerVerifyName(serverName);
        QCoro::Task<bool> encrypted = until(tls, &QSslSocket::encrypted);
        tls->startClientEncryption();
        co_return co_await std::move(encrypted);
    }

    // Ends the waiting step and every pending read, then the connection. Idempotent.
    void close() {
        if (_closed)
            return;
        // Set before anything resumes, so that until() reports false even for a step that had
        // succeeded, and attach() hands out only failed readers from here on.
        _closed = true;
        // Whatever waits resumes here and finds the connection closed; it cannot free this link, whose
        // caller still holds it.
        if (auto step = std::exchange(_step, {}))
            step->complete(false);
        // By index, with size() read on each round: the loop stays valid should a resumed
        // coroutine attach another reader and make the vector reallocate.
        for (std::size_t i = 0; i < _readers.size(); ++i)
            _readers[i]->fail(QStringLiteral("closed"));
        // Handlers are cut off before abort(), so the disconnected signal it can cause reaches
        // none of them.
        _socket->disconnect();
        _socket->abort();
    }

private:
    // Waits for success from the socket; an error, the connection's end or close() make it false.
    template <typename Sender, typename Signal> QCoro::Task<bool> until(Sender* sender, Signal success) {
        if (_closed)
            co_return false;
        Completion<bool> done;
        // Gives close() a handle on the same wait that the signal handlers below complete.
        _step = done;
        QObject* socket = _socket;
        const QMetaObject::Connection connections[] = {
            QObject::connect(sender, success, socket, [done] { done.complete(true); }),
            QObject::connect(_socket, &QAbstractSocket::errorOccurred, socket,
                             [done] { done.complete(false); }),
            QObject::connect(_socket, &QAbstractSocket::disconnected, socket,
                             [done] { done.complete(false); }),
        };
        auto wait = done.wait();
        const bool ok = co_await wait;
        // Otherwise a connection lost in a later step would still run this step's handlers.
        for (const auto& connection : connections)
            QObject::disconnect(connection);
        _step.reset();
        co_return ok && !_closed;
    }

    QAbstractSocket* _socket;
    std::vector<std::unique_ptr<StreamReader>> _readers;
    std::optional<Completion<bool>> _step;
    bool _closed = false;
};

// Runs body on link within limit; on the limit the link is closed, which ends body's waits at once. The
// limit judges the core and the node, so time the thread was held past it does not count.
QCoro::Task<std::optional<int>> limited(Scheduler& scheduler, const Clock& clock,
                                        std::shared_ptr<ProbeLink> link, QCoro::Task<std::optional<int>> body,
                                        Millis limit) {
    // The outer optional is absent when the limit struck, the inner one when body itself failed;
    // callers see both as one absent time.
    std::optional<std::optional<int>> result =
        co_await withWatchedTimeout(scheduler, clock, std::move(body), limit);
    // After a finished body this drops the connection. After the limit it wakes whatever body
    // still waits on, and body's own shared pointer keeps the link alive meanwhile.
    link->close();
    co_return result ? *result : std::nullopt;
}

// The connection has to stay open because the same request is sent twice over it. A 204 answer has
// no body, so the next answer starts right after the header block.
QByteArray generate204Request(const QByteArray& host) {
    return "GET /generate_204 HTTP/1.1\r\nHost: " + host +
           "\r\nUser-Agent: Kelvor\r\nAccept: */*\r\nConnection: keep-alive\r\n\r\n";
}

// Each stage starts only when the one before it succeeded. The run holds its own share of the
// link, so the socket still exists if the run is resumed after the limit.
QCoro::Task<std::optional<int>> tunnelDelayRun(std::shared_ptr<ProbeLink> link, QString password,
                                               quint16 port, Clock& clock) {
    const QByteArray host =
        QByteArray(config::kCaptiveCheckHost.data(), qsizetype(config::kCaptiveCheckHost.size()));
    const QByteArray authority = host + ":443";
    try {
        if (!co_await link->connectLoopback(port))
            co_return std::nullopt;
        HeadReader& proxyReader = link->attach<HeadReader>();
        // With the password "abc" this encodes "tn:abc" as "dG46YWJj".
        const QByteArray credentials = (kProbeUser + u':' + password).toUtf8().toBase64();
        link->socket()->write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                              "\r\nProxy-Authorization: Basic " + credentials + "\r\n\r\n");
        if (!isStatus(co_await proxyReader.next(), 200))
            co_return std::nullopt;
        // A reader still subscribed here would take the decrypted bytes that belong to the second
        // reader.
        proxyReader.detach();
        if (!co_await link->encrypt(QString::fromLatin1(host)))
            co_return std::nullopt;
        HeadReader& reader = link->attach<HeadReader>();
        const QByteArray request = generate204Request(host);
        link->socket()->write(request);
        if (!isStatus(co_await reader.next(), 204))
            co_return std::nullopt;
        // The first request warmed the connection; only a lone round trip over it is timed.
        const Millis start = clock.monotonic();
        link->socket()->write(request);
        const QString answer = co_await reader.next();
        // Taken before the status is judged; an answer other than 204 still yields no time.
        const int ms = elapsedMs(clock, start);
        if (!isStatus(answer, 204))
            co_return std::nullopt;
        co_return ms;
    } catch (const SocketReadError&) {
        // Thrown by a failed read, which includes one ended by close() when the limit strikes.
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<int>> socksConnectRun(std::shared_ptr<ProbeLink> link, QByteArray address,
                                                QByteArray password, quint16 port, Clock& clock) {
    try {
        if (!co_await link->connectLoopback(port))
            co_return std::nullopt;
        ByteReader& reader = link->attach<ByteReader>();
        QAbstractSocket* socket = link->socket();
        // Protocol version 5 offering one method, 02, which is user name and password. The proxy
        // has to choose exactly that one.
        socket->write(QByteArray::fromHex("050102"));
        if (co_await reader.take(2) != QByteArray::fromHex("0502"))
            co_return std::nullopt;
        const QByteArray user = kProbeUser.toUtf8();
        // Version byte 1, then user and password, each behind a one-byte length: the password
        // "abc" gives 01 02 74 6E 03 61 62 63. The length fits because socksConnectOnce() refuses
        // more than 255 bytes.
        QByteArray login(1, char(0x01));
        login += char(user.size()) + user;
        login += char(password.size()) + password;
        socket->write(login);
        // The second byte is the login status, where zero means accepted.
        if ((co_await reader.take(2)).at(1) != 0x00)
            co_return std::nullopt;
        const Millis start = clock.monotonic();
        // Version 5, command CONNECT, a reserved zero and address type IPv4, then the four address
        // bytes and port 443 as 01 BB: ten bytes in all.
        socket->write(QByteArray::fromHex("05010001") + address + QByteArray::fromHex("01bb"));
        // Four bytes are enough to learn the result. The bound address that follows is left
        // unread, since the connection is closed next.
        const QByteArray reply = co_await reader.take(4);
        const int ms = elapsedMs(clock, start);
        if (reply.at(0) != 0x05 || reply.at(1) != 0x00)
            co_return std::nullopt;
        co_return ms;
    } catch (const SocketReadError&) {
        co_return std::nullopt;
    }
}

// Guards the casts to quint16: 65536 would otherwise wrap to 0.
bool validPort(int port) {
    return port > 0 && port <= 65535;
}

} // namespace

// One waiting read, shared by the coroutine in read() and by settle(), so it survives if
// completing it leads to the reader being freed.
struct StreamReader::Pending {
    Extract extract;
    Completion<bool> done;
    QByteArray piece;
};

StreamReader::StreamReader(QAbstractSocket* socket, qsizetype bufferLimit)
    : _socket(socket), _bufferLimit(bufferLimit) {
    resume();
}

// The handlers capture this, so they must be gone before the reader is. A read still waiting is
// not completed here; ProbeLink fails it through close() beforehand.
StreamReader::~StreamReader() {
    detach();
}

void StreamReader::detach() {
    for (const auto& connection : _subscription)
        QObject::disconnect(connection);
    _subscription.clear();
}

// Does nothing after an error, which is final, or while already subscribed, since a second set of
// handlers would run settle() twice for each signal.
void StreamReader::resume() {
    if (_error || !_subscription.empty())
        return;
    auto end = [this] { settle(socketFailure(_socket)); };
    _subscription = {
        QObject::connect(_socket, &QIODevice::readyRead, _socket, [this] { settle(std::nullopt); }),
        QObject::connect(_socket, &QAbstractSocket::errorOccurred, _socket, end),
        QObject::connect(_socket, &QAbstractSocket::disconnected, _socket,
                         [this] { settle(QStringLiteral("closed")); }),
    };
    // Bytes that came while nobody listened.
    if (_socket->bytesAvailable() > 0)
        settle(std::nullopt);
}

void StreamReader::fail(const QString& reason) {
    settle(reason);
}

// The socket is drained before the failure is recorded, so a reply that arrived just ahead of the
// close can still complete the pending read. The first error is kept; later reasons do not replace
// it.
void StreamReader::settle(std::optional<QString> failure) {
    if (!_error)
        _buffer += _socket->readAll();
    if (failure && !_error) {
        _error = *failure;
        detach();
    }
    std::optional<QByteArray> piece = _pending ? _pending->extract(_buffer) : std::nullopt;
    // Skipped in a call that produced a piece. With the default limit, 65536 leftover bytes pass
    // and 65537 fail.
    if (!piece && !_error && _buffer.size() > _bufferLimit) {
        _error = QStringLiteral("more than %1 bytes without a complete piece").arg(_bufferLimit);
        detach();
    }
    if (!_pending || (!piece && !_error))
        return;
    // Completing resumes the reader's owner, which may free this reader: nothing touches it after.
    auto pending = std::exchange(_pending, {});
    if (piece)
        pending->piece = std::move(*piece);
    // Moving the contents out leaves the optional engaged, so has_value() still tells a piece from
    // a failure.
    pending->done.complete(piece.has_value());
}

// The buffer is tried before the error, so pieces received before the stream ended can still be
// read afterwards.
QCoro::Task<QByteArray> StreamReader::read(Extract extract) {
    if (std::optional<QByteArray> piece = extract(_buffer))
        co_return std::move(*piece);
    if (_error)
        throw SocketReadError(*_error);
    auto pending = std::make_shared<Pending>();
    pending->extract = std::move(extract);
    _pending = pending;
    auto wait = pending->done.wait();
    // A false result means _error is set, because settle() completes a read only with a piece or
    // after an error. The reader must still exist at this point.
    if (!co_await wait)
        throw SocketReadError(*_error);
    co_return std::move(pending->piece);
}

QCoro::Task<QString> HeadReader::next() {
    // For "HTTP/1.1 204 No Content" followed by CR LF CR LF and "HT", end is 23: those 23 bytes
    // are returned, 27 are removed and "HT" stays.
    QByteArray head = co_await read([](QByteArray& buffer) -> std::optional<QByteArray> {
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return std::nullopt;
        QByteArray block = buffer.left(end);
        buffer.remove(0, end + 4);
        return block;
    });
    co_return QString::fromLatin1(head);
}

QCoro::Task<QByteArray> ByteReader::take(qsizetype count) {
    co_return co_await read([count](QByteArray& buffer) -> std::optional<QByteArray> {
        if (buffer.size() < count)
            return std::nullopt;
        QByteArray bytes = buffer.left(count);
        buffer.remove(0, count);
        return bytes;
    });
}

bool isStatus(const QString& headBlock, int code) {
    // A block without header fields has no CR LF left, so lineEnd is -1 and left() returns the
    // whole block.
    const qsizetype lineEnd = headBlock.indexOf(QLatin1String("\r\n"));
    const QStringList parts = headBlock.left(lineEnd).split(u' ');
    return parts.size() >= 2 && parts[0].startsWith(QLatin1String("HTTP/1.")) &&
           parts[1] == QString::number(code);
}

QCoro::Task<std::optional<int>> measureTunnelDelay(QString probePassword, int probePort, Scheduler& scheduler,
                                                   Clock& clock) {
    if (!validPort(probePort))
        co_return std::nullopt;
    // Has to be a QSslSocket, because encrypt() fails on any other kind. The link takes charge of
    // deleting it.
    auto link = std::make_shared<ProbeLink>(new QSslSocket);
    co_return co_await limited(scheduler, clock, link,
                               tunnelDelayRun(link, std::move(probePassword), quint16(probePort), clock),
                               kTunnelDelayLimit);
}

QCoro::Task<std::optional<int>> measureNodeViaSocks(QString nodeAddress, QString probePassword, int probePort,
                                                    Scheduler& scheduler, Clock& clock) {
    std::optional<int> best;
    // Each try has its own connection and its own limit. Times of 80 and 55 give 55; a failed try
    // followed by 70 gives 70.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<int> ms =
            co_await socksConnectOnce(nodeAddress, probePassword, probePort, scheduler, clock);
        if (ms && (!best || *ms < *best))
            best = ms;
    }
    co_return best;
}

QCoro::Task<std::optional<int>> socksConnectOnce(QString nodeAddress, QString probePassword, int probePort,
                                                 Scheduler& scheduler, Clock& clock) {
    const std::optional<QByteArray> address = ipv4Bytes(nodeAddress);
    // Converted first because the limit counts bytes, not characters: 128 two-byte characters make
    // 256 and are refused.
    const QByteArray password = probePassword.toUtf8();
    // The sub-negotiation carries at most 255 bytes of password.
    if (!address || !validPort(probePort) || password.size() > 255)
        co_return std::nullopt;
    auto link = std::make_shared<ProbeLink>(new QTcpSocket);
    co_return co_await limited(scheduler, clock, link,
                               socksConnectRun(link, *address, password, quint16(probePort), clock),
                               kSocksTryLimit);
}

} // namespace tavrin
