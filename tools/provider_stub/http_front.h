#pragma once

// A small HTTP/1.1 front on Qt HttpServer that hands each request to one handler and lets the handler
// answer at once, later, never (a stalled server) or by cutting the connection.

#include <QAbstractHttpServer>
#include <QByteArray>
#include <QList>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QString>
#include <QTcpSocket>
#include <QUrlQuery>

#include <exception>
#include <functional>
#include <optional>

namespace tavrin::stub {

struct Request {
    QString host;      // the listener's name: "api", "manifest" or "control"
    QByteArray method; // "GET", "POST", ...
    QString path;      // decoded
    QString rawPath;   // as sent, percent-encoding kept
    QString rawQuery;  // as sent, without "?"
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    QString peer;

    QByteArray header(const QByteArray& name) const; // case-insensitive; empty when absent
};

struct Response {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    QList<QPair<QByteArray, QByteArray>> headers;
};

// One request's connection: answer it, cut it, or keep it waiting (drop the Exchange without a call).
class Exchange {
public:
    explicit Exchange(QTcpSocket* socket) : _socket(socket) {}
    void reply(const Response& response) const;
    // Sends the head at once and the body one byte every intervalMs (a server that never falls silent
    // long enough for an inactivity timeout).
    void drip(const Response& response, int intervalMs, QObject* context) const;
    // Closes the connection without an answer (a dropped connection).
    void drop() const;
    bool alive() const { return !_socket.isNull() && _socket->state() == QAbstractSocket::ConnectedState; }

private:
    QPointer<QTcpSocket> _socket;
};

class HttpFront final : public QAbstractHttpServer {
public:
    using Handler = std::function<void(const Request&, const Exchange&)>;
    HttpFront(QString name, Handler handler, QObject* parent = nullptr);

    // Listens on address:port, with TLS when tls is given. Returns the port, 0 on failure (error set).
    quint16 listenOn(const QHostAddress& address, quint16 port, const std::optional<QSslConfiguration>& tls,
                     QString* error);

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    QString _name;
    Handler _handler;
};

// The 500 answer for a failure inside the stand-in itself.
Response failureResponse(const std::exception& error);

} // namespace tavrin::stub
