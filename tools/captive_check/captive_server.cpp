/*
 * Accepts TLS connections and answers each request head with the given status line and an empty
 * header block, recording the peer, the head and the connection's number. Answering leaves the
 * connection open, so records with equal numbers show reuse.
 */
#include "captive_server.h"

#include <QSslSocket>

#include <memory>

namespace tavrin::tools {

CaptiveServer::CaptiveServer(const QSslConfiguration& tls, QByteArray statusLine, const QHostAddress& address,
                             quint16 port)
    : _statusLine(std::move(statusLine)) {
    _server.setSslConfiguration(tls);
    QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, &_server, [this] {
        while (QTcpSocket* socket = _server.nextPendingConnection()) {
            const int connection = ++_connections;
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, connection] {
                *buffer += socket->readAll();
                // A read may bring several heads or part of one; an unfinished head stays in the
                // connection's buffer until more arrives.
                for (qsizetype end = buffer->indexOf("\r\n\r\n"); end >= 0;
                     end = buffer->indexOf("\r\n\r\n")) {
                    _requests.append({socket->peerAddress().toString(), buffer->left(end), connection});
                    buffer->remove(0, end + 4);
                    socket->write(_statusLine + "\r\n\r\n");
                }
            });
        }
    });
    _server.listen(address, port);
}

} // namespace tavrin::tools
