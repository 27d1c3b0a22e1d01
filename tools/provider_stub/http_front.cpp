/*
 * Accepts connections through Qt's abstract HTTP server, copies each parsed request into a plain
 * Request and passes it to the handler with an Exchange for the answer. The Exchange watches the
 * socket through a QPointer, so the handler can keep a copy and reply after handleRequest() has
 * returned; if the connection has gone by then, nothing is sent. Answers are written to the socket
 * as raw HTTP text, and reply() and drip() share the function that builds the head.
 */
#include "http_front.h"

#include <QHttpServerRequest>
#include <QSslServer>
#include <QTcpServer>
#include <QTimer>

#include "tool_common.h"
#include <algorithm>
#include <memory>

using tavrin::tools::reasonPhrase;

namespace tavrin::stub {

QByteArray Request::header(const QByteArray& name) const {
    // With a repeated header, the first one in the order received wins.
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

static QByteArray responseHead(const Response& response) {
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status) + "\r\n";
    if (!response.contentType.isEmpty())
        head += "Content-Type: " + response.contentType + "\r\n";
    for (const auto& [key, value] : response.headers)
        head += key + ": " + value + "\r\n";
    // Always written, also as 0 for an empty body, so that a client on a kept-alive connection
    // knows where the answer ends. A handler should not put its own Content-Length in headers, or
    // it would appear twice.
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n\r\n";
    return head;
}

void Exchange::reply(const Response& response) const {
    if (alive())
        _socket->write(responseHead(response) + response.body);
}

void Exchange::drip(const Response& response, int intervalMs, QObject* context) const {
    if (!alive())
        return;
    _socket->write(responseHead(response));
    // Owned by context, so destroying context ends the drip even in mid-body.
    auto* timer = new QTimer(context);
    auto sent = std::make_shared<qsizetype>(0);
    // The body is captured by value because response may be gone before the first tick. The
    // counter is shared because a lambda cannot change its own captures unless mutable. A body of
    // 3 bytes takes four ticks: three send a byte each and the fourth removes the timer, with
    // deleteLater() since its own signal is still running.
    QObject::connect(timer, &QTimer::timeout, timer, [timer, sent, body = response.body, socket = _socket] {
        if (socket.isNull() || socket->state() != QAbstractSocket::ConnectedState || *sent >= body.size()) {
            timer->deleteLater();
            return;
        }
        socket->write(body.mid((*sent)++, 1));
    });
    // An interval of 0 or less becomes 1 ms.
    timer->start(std::max(intervalMs, 1));
}

Response failureResponse(const std::exception& error) {
    Response r;
    r.status = 500;
    r.contentType = "text/plain";
    r.body = QByteArray("stand-in failure: ") + error.what();
    return r;
}

void Exchange::drop() const {
    // abort() closes at once and discards data still waiting to be written, unlike a normal close.
    if (!_socket.isNull())
        _socket->abort();
}

HttpFront::HttpFront(QString name, Handler handler, QObject* parent)
    : QAbstractHttpServer(parent), _name(std::move(name)), _handler(std::move(handler)) {}

quint16 HttpFront::listenOn(const QHostAddress& address, quint16 port,
                            const std::optional<QSslConfiguration>& tls, QString* error) {
    QTcpServer* server = nullptr;
    if (tls) {
        auto* ssl = new QSslServer(this);
        ssl->setSslConfiguration(*tls);
        server = ssl;
    } else {
        server = new QTcpServer(this);
    }
    if (!server->listen(address, port)) {
        if (error)
            *error = server->errorString();
        // The error text is copied before the server that holds it is deleted. Without the delete,
        // each failed attempt would stay as a child until the front itself goes.
        delete server;
        return 0;
    }
    bind(server);
    // Asked of the server rather than taken from the argument: with port 0 the system picks a free
    // one, and the caller learns it here.
    return server->serverPort();
}

static QByteArray methodName(QHttpServerRequest::Method method) {
    switch (method) {
    case QHttpServerRequest::Method::Get:
        return "GET";
    case QHttpServerRequest::Method::Put:
        return "PUT";
    case QHttpServerRequest::Method::Delete:
        return "DELETE";
    case QHttpServerRequest::Method::Post:
        return "POST";
    case QHttpServerRequest::Method::Head:
        return "HEAD";
    case QHttpServerRequest::Method::Options:
        return "OPTIONS";
    case QHttpServerRequest::Method::Patch:
        return "PATCH";
    default:
        return "OTHER";
    }
}

bool HttpFront::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    Request r;
    r.host = _name;
    r.method = methodName(request.method());
    const QUrl url = request.url();
    // Decoding loses the difference between a separator and an escaped slash: "/a%2Fb" becomes
    // "/a/b" here, while rawPath keeps "/a%2Fb".
    r.path = url.path(QUrl::FullyDecoded);
    r.rawPath = url.path(QUrl::FullyEncoded);
    r.rawQuery = url.query(QUrl::FullyEncoded);
    r.query = request.query();
    r.headers = request.headers();
    r.body = request.body();
    r.peer = socket->peerAddress().toString();
    const Exchange exchange(socket);
    try {
        _handler(r, exchange);
    } catch (const std::exception& e) {
        // Malformed control input or state must not take the stand-in down: the test sees a 500.
        exchange.reply(failureResponse(e));
    }
    // True tells Qt the request has been taken, even if the handler has not answered yet, so a
    // late or withheld answer does not lead to missingHandler().
    return true;
}

void HttpFront::missingHandler(const QHttpServerRequest&, QTcpSocket* socket) {
    Exchange(socket).drop();
}

} // namespace tavrin::stub
