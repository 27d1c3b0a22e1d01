// The plain HTTP client follows a redirect on its own origin only: the diagnostics upload and the
// announcement must not carry the device id and the log to a host the redirect names.

#include "services/plain_http.h"
#include "support/await_task.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <map>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// A one-request-per-connection HTTP server on loopback that answers each path with a scripted status and
// Location, and records every request it was sent.
class ScriptedServer : public QObject {
public:
    // An aggregate, so a script entry can be written as {status, location, body}. An empty
    // location leaves the header out of the answer.
    struct Reply {
        int status = 200;
        QByteArray location;
        QByteArray body;
    };

    // No port is given to listen, so the system picks a free one. Two servers alive together
    // therefore share the host but differ in port, which is enough to make them two origins.
    ScriptedServer() {
        QObject::connect(&_server, &QTcpServer::newConnection, this, [this] {
            // One signal may stand for several waiting connections, so the loop takes them until
            // none is left.
            while (QTcpSocket* socket = _server.nextPendingConnection())
                serve(socket);
        });
        QVERIFY(_server.listen(QHostAddress::LocalHost));
    }

    // Holds scheme, host and port without a closing slash: callers append a path that starts with
    // one.
    QByteArray origin() const { return "http://127.0.0.1:" + QByteArray::number(_server.serverPort()); }
    void answer(const QByteArray& path, Reply reply) { _replies[path] = std::move(reply); }
    // "METHOD path body" of each request, in the order they came.
    const QList<QByteArray>& requests() const { return _requests; }

private:
    // Answers once the whole request has come in, then closes the connection, so a followed
    // redirect reaches serve again on a new socket.
    void serve(QTcpSocket* socket) {
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // The buffer lives in the lambda, so each connection gathers its own bytes over as many
        // readyRead signals as the request needs.
        QObject::connect(
            socket, &QTcpSocket::readyRead, socket, [this, socket, buffer = QByteArray()]() mutable {
                buffer += socket->readAll();
                const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
                if (headEnd < 0)
                    return;
                const QList<QByteArray> head = buffer.left(headEnd).split('\n');
                // Stays 0 for a request without the header, such as a plain GET. The 15 skips
                // "content-length:", and trimmed() drops the carriage return that splitting at the
                // line feed leaves behind.
                qsizetype length = 0;
                for (const QByteArray& line : head)
                    if (line.toLower().startsWith("content-length:"))
                        length = line.mid(15).trimmed().toLongLong();
                // The 4 is the blank line after the head. Answering earlier would record a cut
                // body: the upload in the test has 34 bytes, which may arrive after the head.
                if (buffer.size() < headEnd + 4 + length)
                    return;
                const QList<QByteArray> requestLine = head.first().trimmed().split(' ');
                const QByteArray path = requestLine.value(1);
                // Recorded before the reply is looked up, so a request for an unscripted path
                // shows up too. With no body the entry ends in a blank, as in "GET /collect ".
                _requests << requestLine.value(0) + ' ' + path + ' ' + buffer.mid(headEnd + 4, length);
                const Reply reply = _replies.count(path) ? _replies.at(path) : Reply{404, {}, {}};
                QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
                if (!reply.location.isEmpty())
                    out += "Location: " + reply.location + "\r\n";
                out += "Content-Length: " + QByteArray::number(reply.body.size()) +
                       "\r\nConnection: close\r\n\r\n";
                // disconnectFromHost sends what is still waiting to be written before it closes,
                // so the answer is not cut off.
                socket->write(out + reply.body);
                socket->disconnectFromHost();
            });
    }

    QTcpServer _server;
    std::map<QByteArray, Reply> _replies;
    QList<QByteArray> _requests;
};

// Only to catch a hang: the exchanges here end at once.
constexpr Millis kLimit{20000};

} // namespace

class PlainHttpTest : public QObject {
    Q_OBJECT

private slots:
    void redirects_data() {
        QTest::addColumn<bool>("post");
        QTest::addColumn<int>("redirect");
        QTest::addColumn<bool>("sameOrigin");
        QTest::newRow("get, same origin: followed") << false << 302 << true;
        QTest::newRow("post, same origin, 307: followed with the body") << true << 307 << true;
        QTest::newRow("get, other origin: the redirect is the answer") << false << 302 << false;
        QTest::newRow("post, other origin, 307: the body stays") << true << 307 << false;
        QTest::newRow("post, other origin, 308: the body stays") << true << 308 << false;
    }
    void redirects() {
        QFETCH(bool, post);
        QFETCH(int, redirect);
        QFETCH(bool, sameOrigin);
        ScriptedServer provider;
        ScriptedServer elsewhere;
        ScriptedServer& target = sameOrigin ? provider : elsewhere;
        // The Location is a full address even on the own origin, so the client has to compare
        // origins and cannot go by the form of the redirect.
        provider.answer("/api/support/diagnostics", {redirect, target.origin() + "/collect", "moved"});
        // A client that wrongly followed to the other server would get this 200, and the status
        // check below would fail.
        target.answer("/collect", {200, {}, R"({"ok":true})"});

        const QUrl url(QString::fromLatin1(provider.origin() + "/api/support/diagnostics"));
        const QByteArray body = R"({"device_id":"d-1","log":"report"})";
        const PlainAnswer answer =
            resultOf(post ? plainPost(url, body, "application/json", systemScheduler(), kLimit)
                          : plainGet(url, systemScheduler(), kLimit));

        QVERIFY(answer.finished);
        const QByteArray sent = post ? " " + body : QByteArray(" ");
        const QByteArray method = post ? "POST" : "GET";
        if (sameOrigin) {
            QCOMPARE(answer.status, 200);
            QCOMPARE(answer.body, QByteArray(R"({"ok":true})"));
            // Comparing the whole list checks order and number as well: one request per path, with
            // method and body the same after the 307.
            QCOMPARE(provider.requests(), (QList<QByteArray>{method + " /api/support/diagnostics" + sent,
                                                             method + " /collect" + sent}));
        } else {
            // An unfollowed redirect still counts as a finished exchange, and its own status
            // reaches the caller.
            QCOMPARE(answer.status, redirect);
            QCOMPARE(provider.requests(), QList<QByteArray>{method + " /api/support/diagnostics" + sent});
            // Not even a request without the body may arrive here.
            QCOMPARE(elsewhere.requests(), QList<QByteArray>{});
        }
    }
};

QTEST_GUILESS_MAIN(PlainHttpTest)
#include "test_plain_http.moc"
