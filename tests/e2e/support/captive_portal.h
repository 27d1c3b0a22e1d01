#pragma once

// The captive-check host of the test internet, in the test's own process: HTTPS on 192.0.2.30:443 with
// a leaf of the test PKI, answering every request of a kept-alive connection with a fixed status line
// and no body. It keeps each request's head and the address it came from.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QSslServer>
#include <QString>

namespace tavrin::testing {

class CaptivePortal {
public:
    struct Request {
        QString peer;
        QByteArray head; // up to the empty line
        int connection = 0;
    };

    explicit CaptivePortal(QByteArray statusLine = "HTTP/1.1 204 No Content",
                           const QString& leaf = QStringLiteral("captive"),
                           const QHostAddress& address = QHostAddress(QStringLiteral("192.0.2.30")));
    bool ok() const { return _server.isListening(); }
    const QList<Request>& requests() const { return _requests; }

private:
    QSslServer _server;
    QByteArray _statusLine;
    QList<Request> _requests;
    int _connections = 0;
};

} // namespace tavrin::testing
