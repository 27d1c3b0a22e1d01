/*
 * Opens a connection to a proxy on the loopback address, speaks the SOCKS5 or HTTP opening by hand
 * and hands back the socket with the last reply read. The readers are bounded: they return what
 * they have when time runs out or the peer closes, so a failed connect shows as an empty reply
 * with ok false. After a successful socksConnect() or httpConnect() the same socket carries the
 * tunnel, ready for roundTrip() or readAll().
 */
#include "support/proxy_client.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QtEndian>

namespace tavrin::testing {

namespace {

std::unique_ptr<QTcpSocket> connectTo(quint16 port) {
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, port);
    socket->waitForConnected(5000);
    return socket;
}

QByteArray readExactly(QTcpSocket& socket, qsizetype n, QDeadlineTimer deadline) {
    QByteArray out;
    while (out.size() < n) {
        // Buffered bytes are used first, since waitForReadyRead() waits for new ones. The wait is
        // at least 1 ms, even when the deadline has just passed.
        if (socket.bytesAvailable() == 0 &&
            !socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            break;
        // Asks for no more than is missing, so bytes that follow stay in the socket for the next
        // step.
        out += socket.read(n - out.size());
        if (deadline.hasExpired())
            break;
    }
    return out;
}

QByteArray readHead(QTcpSocket& socket, QDeadlineTimer deadline) {
    QByteArray out;
    while (!out.contains("\r\n\r\n") && !deadline.hasExpired()) {
        if (socket.bytesAvailable() == 0 &&
            !socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            break;
        // One byte at a time, to stop right after the blank line: what follows already belongs to
        // the tunnel.
        out += socket.read(1);
    }
    return out;
}

QByteArray basic(const QByteArray& user, const QByteArray& password) {
    return user.isEmpty() ? QByteArray()
                          : "Proxy-Authorization: Basic " + (user + ":" + password).toBase64() + "\r\n";
}

} // namespace

ProxyResult socksConnect(quint16 proxyPort, const QByteArray& host, quint16 port, const QByteArray& user,
                         const QByteArray& password, int limitMs) {
    QDeadlineTimer deadline(limitMs);
    ProxyResult result;
    result.socket = connectTo(proxyPort);
    QTcpSocket& s = *result.socket;
    // Version 5, one method offered: 00 for no authentication, 02 for user name and password.
    s.write(user.isEmpty() ? QByteArray::fromHex("050100") : QByteArray::fromHex("050102"));
    result.reply = readExactly(s, 2, deadline);
    // 0xff means that the proxy accepts no offered method. The cast matters where char is signed,
    // as the byte would then compare as -1.
    if (result.reply.size() != 2 || quint8(result.reply[1]) == 0xff)
        return result;
    if (!user.isEmpty()) {
        // Version 1, then both texts behind a one-byte length, so at most 255 bytes each: user
        // "ab" with password "c" gives 01 02 61 62 01 63.
        s.write(QByteArray(1, 1) + char(user.size()) + user + char(password.size()) + password);
        result.reply = readExactly(s, 2, deadline);
        if (result.reply != QByteArray::fromHex("0100"))
            return result;
    }
    // An IPv4 literal goes as address type 1 with four bytes in network order; other hosts go as
    // type 3, a name behind its length byte, for the proxy to resolve.
    QHostAddress ip(QString::fromLatin1(host));
    QByteArray request = QByteArray::fromHex("050100");
    if (ip.protocol() == QAbstractSocket::IPv4Protocol) {
        quint32 raw = qToBigEndian(ip.toIPv4Address());
        request += char(1) + QByteArray(reinterpret_cast<const char*>(&raw), 4);
    } else {
        request += char(3) + QByteArray(1, char(host.size())) + host;
    }
    // High byte first: port 443 becomes 01 bb.
    request += char(port >> 8);
    request += char(port & 0xff);
    s.write(request);
    // Ten bytes are a reply with an IPv4 address: four of header, four of address, two of port. A
    // zero second byte means success.
    result.reply = readExactly(s, 10, deadline);
    result.ok = result.reply.size() == 10 && result.reply[1] == 0;
    return result;
}

ProxyResult httpConnect(quint16 proxyPort, const QByteArray& authority, const QByteArray& user,
                        const QByteArray& password, int limitMs) {
    QDeadlineTimer deadline(limitMs);
    ProxyResult result;
    result.socket = connectTo(proxyPort);
    result.socket->write("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
                         basic(user, password) + "\r\n");
    QByteArray head = readHead(*result.socket, deadline);
    result.reply = head.left(head.indexOf("\r\n"));
    result.ok = result.reply.startsWith("HTTP/1.1 200");
    return result;
}

ProxyResult httpGet(quint16 proxyPort, const QByteArray& url, const QByteArray& user,
                    const QByteArray& password, int limitMs) {
    ProxyResult result;
    result.socket = connectTo(proxyPort);
    result.socket->write("GET " + url + " HTTP/1.1\r\nHost: x\r\n" + basic(user, password) + "\r\n");
    // The time limit starts here, after connecting. A proxy that keeps the connection open makes
    // this call last the whole limit.
    result.reply = readAll(*result.socket, limitMs);
    result.ok = result.reply.startsWith("HTTP/1.1 200");
    return result;
}

QByteArray readAll(QTcpSocket& socket, int limitMs) {
    QDeadlineTimer deadline(limitMs);
    QByteArray out;
    while (!deadline.hasExpired()) {
        out += socket.readAll();
        if (socket.state() != QAbstractSocket::ConnectedState)
            break;
        socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
    }
    // Picks up bytes that arrived during a last wait that also used up the deadline.
    return out + socket.readAll();
}

QByteArray roundTrip(QTcpSocket& socket, const QByteArray& data, qsizetype n, int limitMs) {
    // The write may only fill the buffer; the wait for the answer also sends it.
    socket.write(data);
    return readExactly(socket, n, QDeadlineTimer(limitMs));
}

} // namespace tavrin::testing
