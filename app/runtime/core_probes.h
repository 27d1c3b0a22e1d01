#pragma once

// Measurements through the core's private probe inbound (a mixed proxy on loopback with the user "tn"):
// the tunnel delay, an HTTPS round trip to the captive-check host through the tunnel, and the node
// handshake, a SOCKS5 CONNECT to a node's port 443 that the core opens directly. Every failure is an
// absent time; every socket is gone when a probe ends, also after its time limit.

#include "base/clock.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QString>

#include <coroutine>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

class QAbstractSocket;

namespace tavrin {

// A read that could not complete: the socket's error, "closed" at the end of the stream, or the reason
// given to fail().
class SocketReadError : public std::runtime_error {
public:
    explicit SocketReadError(const QString& reason) : std::runtime_error(reason.toStdString()) {}
};

// Buffers what a socket receives and hands it out in pieces. The first error or the end of the stream
// ends the subscription and fails the pending read and every later one. The socket must outlive the
// reader; one read at a time.
class StreamReader {
public:
    // A reader that holds more than bufferLimit bytes it has not handed out fails, so that a peer cannot
    // fill memory with a piece that never ends.
    explicit StreamReader(QAbstractSocket* socket, qsizetype bufferLimit = qsizetype{64} * 1024);
    virtual ~StreamReader();
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    // Stops taking bytes from the socket (they stay there for whoever reads next); resume() takes them
    // again, including what arrived meanwhile.
    void detach();
    void resume();
    // Fails the pending read and every later one with reason, and lets go of the socket.
    void fail(const QString& reason);

protected:
    // Removes and returns a complete piece from the front of the buffer, or absent while it is short.
    using Extract = std::function<std::optional<QByteArray>(QByteArray& buffer)>;
    QCoro::Task<QByteArray> read(Extract extract);

private:
    struct Pending;
    // Takes what the socket holds and completes the pending read when it can; a failure also ends the
    // subscription and fails the pending read when the buffer cannot serve it.
    void settle(std::optional<QString> failure);

    QAbstractSocket* _socket;
    qsizetype _bufferLimit;
    std::vector<QMetaObject::Connection> _subscription;
    QByteArray _buffer;
    std::optional<QString> _error;
    std::shared_ptr<Pending> _pending;
};

// Reads HTTP header blocks: everything before CR LF CR LF, decoded as Latin-1; the bytes after it stay
// for the next read.
class HeadReader : public StreamReader {
public:
    using StreamReader::StreamReader;
    QCoro::Task<QString> next();
};

// Reads exact byte counts.
class ByteReader : public StreamReader {
public:
    using StreamReader::StreamReader;
    QCoro::Task<QByteArray> take(qsizetype count);
};

// True when the first line of headBlock has at least two blank-separated parts, the first starting
// with "HTTP/1." and the second the code in decimal.
bool isStatus(const QString& headBlock, int code);

// The tunnel delay: CONNECT through the probe inbound to the captive-check host on 443, TLS to that
// host with ordinary certificate validation, then two GET /generate_204 on the same connection; the
// whole milliseconds (at least 1) of the second. Absent on any failure or after 6 seconds.
QCoro::Task<std::optional<int>> measureTunnelDelay(QString probePassword, int probePort,
                                                   Scheduler& scheduler = systemScheduler(),
                                                   Clock& clock = systemClock());

// The node handshake: the smaller time of two socksConnectOnce tries one after the other; absent when
// neither gave one.
QCoro::Task<std::optional<int>> measureNodeViaSocks(QString nodeAddress, QString probePassword, int probePort,
                                                    Scheduler& scheduler = systemScheduler(),
                                                    Clock& clock = systemClock());

// One SOCKS5 CONNECT through the probe inbound to nodeAddress (dotted IPv4, checked before any
// connection) on port 443, timed from the CONNECT request to the first four reply bytes, in whole
// milliseconds, at least 1. Absent on any failure or after 1 second.
QCoro::Task<std::optional<int>> socksConnectOnce(QString nodeAddress, QString probePassword, int probePort,
                                                 Scheduler& scheduler = systemScheduler(),
                                                 Clock& clock = systemClock());

} // namespace tavrin
