/*
 * Serves TCP or TLS clients from an event loop on a second thread. The constructor blocks until
 * run() has tried to bind the server and published its port, so the accessors can be read as soon
 * as the object exists; the destructor ends the loop and joins the thread. The port, the
 * connection count and the last peer cross between the threads as atomics.
 */
#include "support/echo_server.h"

#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>

namespace tavrin::testing {

EchoServer::EchoServer(QHostAddress address, quint16 port, Mode mode, const QSslConfiguration* tls)
    : _address(std::move(address)), _wanted(port), _mode(mode) {
    if (tls)
        _tls = std::make_unique<QSslConfiguration>(*tls);
    start();
    while (!_ready)
        QThread::msleep(5);
}

EchoServer::~EchoServer() {
    quit();
    wait();
}

QString EchoServer::lastPeer() const {
    return QHostAddress(_lastPeer.load()).toString();
}

void EchoServer::run() {
    // Created here and not in the constructor, so that the server and its sockets belong to this
    // thread and its event loop.
    std::unique_ptr<QTcpServer> server;
    if (_tls) {
        auto ssl = std::make_unique<QSslServer>();
        ssl->setSslConfiguration(*_tls);
        server = std::move(ssl);
    } else {
        server = std::make_unique<QTcpServer>();
    }
    server->listen(_address, _wanted);
    _port = server->serverPort();
    QObject::connect(server.get(), &QTcpServer::pendingConnectionAvailable, server.get(), [&] {
        while (QTcpSocket* socket = server->nextPendingConnection()) {
            ++_connections;
            _lastPeer = socket->peerAddress().toIPv4Address();
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer] {
                QByteArray data = socket->readAll();
                if (_mode == Silent)
                    return;
                *buffer += data;
                if (buffer->startsWith("GET ")) {
                    if (!buffer->contains("\r\n\r\n"))
                        return;
                    QByteArray path = buffer->split(' ').value(1);
                    QByteArray body = "peer=" + socket->peerAddress().toString().toLatin1() + " path=" + path;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) +
                                  "\r\nConnection: close\r\n\r\n" + body);
                    socket->disconnectFromHost();
                    return;
                }
                // Bytes that may still grow into a request are held back: "GE" waits for more,
                // while "GEX" is echoed whole and the buffer emptied.
                if (!QByteArrayView("GET ").startsWith(*buffer))
                    socket->write(std::exchange(*buffer, {}));
            });
        }
    });
    _ready = true;
    exec();
}

} // namespace tavrin::testing
