#include "support/captive_portal.h"

#include "support/test_internet.h"

#include <QSslSocket>

#include <memory>

namespace tavrin::testing {

CaptivePortal::CaptivePortal(QByteArray statusLine, const QString& leaf, const QHostAddress& address)
    : _statusLine(std::move(statusLine)) {
    _server.setSslConfiguration(serverTls(leaf));
    QObject::connect(&_server, &QTcpServer::pendingConnectionAvailable, &_server, [this] {
        while (QTcpSocket* socket = _server.nextPendingConnection()) {
            const int connection = ++_connections;
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, connection] {
                *buffer += socket->readAll();
                for (qsizetype end = buffer->indexOf("\r\n\r\n"); end >= 0;
                     end = buffer->indexOf("\r\n\r\n")) {
                    _requests.append({socket->peerAddress().toString(), buffer->left(end), connection});
                    buffer->remove(0, end + 4);
                    socket->write(_statusLine + "\r\n\r\n");
                }
            });
        }
    });
    _server.listen(address, 443);
}

} // namespace tavrin::testing
