// tavrin_upgrade_front: the HTTP-upgrade side of a VLESS node whose VLESS the real core serves. The
// core's own HTTP-upgrade server answers the upgrade before it takes the connection over from Go's HTTP
// server, whose read-ahead keeps a byte of the client's first write that the core then never sees (a
// fifth of the connections fail with "unknown version"). This front takes the upgrade as the core would
// (GET, the path, the Host, "Connection: upgrade" and "Upgrade: websocket", no WebSocket key; anything
// else gets 400 or 404), answers 101 once the core behind it has taken the connection, and then only
// relays, bytes after the request head included.
//
//   tavrin_upgrade_front [--pki DIR] --listen ADDR:443 [--leaf nodes] --to ADDR:PORT --path P --host H
//
// When it listens it prints "upgrade_front ready front=ADDR:PORT". SIGTERM ends it.

#include "tool_common.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>

#include <cstdio>

using namespace tavrin::tools;

namespace {

constexpr qsizetype kHeadLimit = qsizetype(16) * 1024;

struct Target {
    QHostAddress address;
    quint16 port = 0;
    QByteArray path;
    QByteArray host;
};

// "" when the head is an upgrade this node takes; else the status line to refuse it with.
QByteArray refusal(const QByteArray& head, const Target& target) {
    const QList<QByteArray> lines = head.split('\n');
    const QList<QByteArray> request = lines.value(0).trimmed().split(' ');
    if (request.size() != 3 || !request[2].startsWith("HTTP/1."))
        return "400 Bad Request";
    QByteArray host, connection, upgrade;
    bool webSocketKey = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "host")
            host = value;
        else if (name == "connection")
            connection = value.toLower();
        else if (name == "upgrade")
            upgrade = value.toLower();
        else if (name == "sec-websocket-key")
            webSocketKey = !value.isEmpty();
    }
    if (!target.host.isEmpty() && host != target.host)
        return "400 Bad Request";
    if (request[1] != target.path || request[0] != "GET" || connection != "upgrade" ||
        upgrade != "websocket" || webSocketKey)
        return "404 Not Found";
    return QByteArray();
}

void relay(QSslSocket* client, QTcpSocket* inner) {
    QObject::connect(client, &QSslSocket::readyRead, inner,
                     [client, inner] { inner->write(client->readAll()); });
    QObject::connect(inner, &QTcpSocket::readyRead, client,
                     [client, inner] { client->write(inner->readAll()); });
    const auto close = [client, inner] {
        client->disconnectFromHost();
        inner->disconnectFromHost();
    };
    QObject::connect(client, &QSslSocket::disconnected, inner, close);
    QObject::connect(inner, &QTcpSocket::disconnected, client, close);
    QObject::connect(client, &QSslSocket::errorOccurred, inner, close);
    QObject::connect(inner, &QTcpSocket::errorOccurred, client, close);
}

void serve(QSslSocket* client, const Target& target) {
    QObject::connect(client, &QSslSocket::disconnected, client, &QObject::deleteLater);
    auto* head = new QByteArray;
    QObject::connect(client, &QObject::destroyed, [head] { delete head; });
    QObject::connect(client, &QSslSocket::readyRead, client, [client, head, target] {
        if (client->property("upgrading").toBool())
            return;
        head->append(client->readAll());
        const qsizetype end = head->indexOf("\r\n\r\n");
        if (end < 0) {
            if (head->size() > kHeadLimit)
                client->disconnectFromHost();
            return;
        }
        const QByteArray status = refusal(head->left(end), target);
        if (!status.isEmpty()) {
            client->write("HTTP/1.1 " + status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            client->disconnectFromHost();
            return;
        }
        client->setProperty("upgrading", true);
        const QByteArray early = head->mid(end + 4);
        auto* inner = new QTcpSocket(client);
        QObject::connect(inner, &QTcpSocket::connected, client, [client, inner, early] {
            client->setProperty("relaying", true);
            client->write(
                "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n");
            if (!early.isEmpty())
                inner->write(early);
            relay(client, inner);
            if (client->bytesAvailable() > 0)
                inner->write(client->readAll());
        });
        // The core behind could not be reached: the upgrade is not answered.
        QObject::connect(inner, &QTcpSocket::errorOccurred, client, [client] {
            if (client->property("relaying").toBool())
                return;
            client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            client->disconnectFromHost();
        });
        inner->connectToHost(target.address, target.port);
    });
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    quitOnSigterm();
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("The HTTP-upgrade front of a VLESS node."));
    parser.addHelpOption();
    const TlsListenerOptions listener(parser, QStringLiteral("Listening address."), QString(),
                                      QStringLiteral("nodes"));
    const QCommandLineOption toOpt(QStringLiteral("to"), QStringLiteral("The core's plain VLESS."),
                                   QStringLiteral("ADDR:PORT"));
    const QCommandLineOption pathOpt(QStringLiteral("path"), QStringLiteral("The upgrade path."),
                                     QStringLiteral("path"), QStringLiteral("/"));
    const QCommandLineOption hostOpt(
        QStringLiteral("host"), QStringLiteral("The Host asked for; empty: any."), QStringLiteral("name"));
    parser.addOptions({toOpt, pathOpt, hostOpt});
    parser.process(app);

    QString error;
    QSslConfiguration tls;
    QHostAddress address;
    quint16 port = 0;
    if (!listener.read(parser, &tls, &address, &port, &error))
        return failStart(error);
    Target target;
    if (!parseAddress(parser.value(toOpt), &target.address, &target.port))
        return failStart(QStringLiteral("--to wants ADDR:PORT"));
    target.path = parser.value(pathOpt).toUtf8();
    target.host = parser.value(hostOpt).toUtf8();
    // Both transports upgrade an HTTP/1.1 request.
    tls.setAllowedNextProtocols({QSslConfiguration::NextProtocolHttp1_1});

    QSslServer server;
    server.setSslConfiguration(tls);
    QObject::connect(&server, &QSslServer::pendingConnectionAvailable, &server, [&server, target] {
        while (auto* socket = qobject_cast<QSslSocket*>(server.nextPendingConnection()))
            serve(socket, target);
    });
    if (!server.listen(address, port))
        return failStart(
            QStringLiteral("cannot listen on %1: %2").arg(listener.listenText(parser), server.errorString()));
    std::printf("upgrade_front ready front=%s\n", qPrintable(listener.listenText(parser)));
    std::fflush(stdout);
    return app.exec();
}
