#pragma once

// Blocking SOCKS5 and HTTP proxy clients for the core's tests: each step's reply is kept so that a test
// can check the exact bytes the core answered.

#include <QByteArray>
#include <QTcpSocket>

#include <memory>

namespace tavrin::testing {

struct ProxyResult {
    std::unique_ptr<QTcpSocket> socket; // connected through the proxy when ok
    bool ok = false;
    QByteArray reply; // the SOCKS reply or the HTTP status line
};

// user empty: offers only "no authentication"; else only user name and password.
ProxyResult socksConnect(quint16 proxyPort, const QByteArray& host, quint16 port, const QByteArray& user = {},
                         const QByteArray& password = {}, int limitMs = 15000);
// CONNECT with Proxy-Authorization when user is given.
ProxyResult httpConnect(quint16 proxyPort, const QByteArray& authority, const QByteArray& user = {},
                        const QByteArray& password = {}, int limitMs = 15000);
// A plain GET of url through the proxy; the whole answer in reply.
ProxyResult httpGet(quint16 proxyPort, const QByteArray& url, const QByteArray& user = {},
                    const QByteArray& password = {}, int limitMs = 15000);

// Reads until the peer closes or limitMs passes.
QByteArray readAll(QTcpSocket& socket, int limitMs = 10000);
// Writes data and reads until n bytes came back.
QByteArray roundTrip(QTcpSocket& socket, const QByteArray& data, qsizetype n, int limitMs = 10000);

} // namespace tavrin::testing
