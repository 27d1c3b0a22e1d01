#pragma once

// The captive-check host: HTTPS answering every request of a kept-alive connection with a fixed status
// line and no body, keeping each request's head and the address it came from.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslConfiguration>
#include <QSslServer>
#include <QString>

namespace tavrin::tools {

class CaptiveServer {
public:
    struct Request {
        QString peer;
        QByteArray head; // up to the empty line
        int connection = 0;
    };

    CaptiveServer(const QSslConfiguration& tls, QByteArray statusLine, const QHostAddress& address,
                  quint16 port);
    bool ok() const { return _server.isListening(); }
    QString errorString() const { return _server.errorString(); }
    const QList<Request>& requests() const { return _requests; }

private:
    QSslServer _server;
    QByteArray _statusLine;
    QList<Request> _requests;
    int _connections = 0;
};

} // namespace tavrin::tools
