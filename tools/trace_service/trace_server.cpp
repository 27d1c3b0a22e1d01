/*
 * Runs an HTTPS listener and a plain HTTP control listener over one shared queue of steps and one
 * request log. Both gather a request with the same reader, which hands it on once. A trace request
 * takes the next step from the queue, is logged, and is answered now or after the step's delay.
 * Control calls replace the queue, read the log or clear both, so a script affects requests that
 * arrive after it, not those already waiting out a delay. Everything runs from socket and timer
 * signals.
 */
#include "trace_server.h"

#include <QDateTime>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "tool_common.h"
#include <memory>

namespace tavrin::trace {

namespace {

using Json = nlohmann::ordered_json;

// Compared only while the blank line that ends the head is still missing; at 16384 bytes the
// reader still waits, one more aborts the connection.
constexpr qsizetype kMaxHead = qsizetype{16} * 1024;
constexpr qsizetype kMaxControlBody = qsizetype{256} * 1024;

struct NamedAnswer {
    const char* name;
    TraceStep::Answer answer;
};
// One table serves both directions: parseScript looks up the name, answerName the value. An answer
// missing here could not be scripted and would be logged as "ip".
constexpr NamedAnswer kAnswers[] = {
    {"ip", TraceStep::Answer::Ip},
    {"address", TraceStep::Answer::Address},
    {"no_ip", TraceStep::Answer::NoIp},
    {"status", TraceStep::Answer::Status},
    {"drop", TraceStep::Answer::Drop},
    {"silent", TraceStep::Answer::Silent},
    {"stall_body", TraceStep::Answer::StallBody},
    {"endless", TraceStep::Answer::Endless},
};

// Without a length the header is left out, and the client can find the end of the body only by the
// connection closing. The endless answer depends on that.
QByteArray head(int status, const QByteArray& contentType, std::optional<qsizetype> length) {
    QByteArray out =
        "HTTP/1.1 " + QByteArray::number(status) + ' ' + tavrin::tools::reasonPhrase(status) + "\r\n";
    out += "Content-Type: " + contentType + "\r\n";
    if (length)
        out += "Content-Length: " + QByteArray::number(*length) + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out;
}

// disconnectFromHost lets the queued bytes go out before it closes, where abort would discard
// them.
void respond(QTcpSocket* socket, int status, const QByteArray& contentType, const QByteArray& body) {
    socket->write(head(status, contentType, body.size()) + body);
    socket->disconnectFromHost();
}

// The ip line is the part that varies by answer; nullopt leaves it out altogether. The time is cut
// to whole seconds: 1700000000123 ms becomes "ts=1700000000.000".
QByteArray traceBody(const std::optional<QString>& ip) {
    QByteArray body = "fl=tavrin-test\nh=192.0.2.20\n";
    if (ip)
        body += "ip=" + ip->toUtf8() + '\n';
    body += "ts=" + QByteArray::number(QDateTime::currentMSecsSinceEpoch() / 1000) +
            ".000\nvisit_scheme=https\ncolo=TST\nhttp=http/1.1\nloc=ZZ\ntls=TLSv1.3\nsni=off\nwarp=off\n";
    return body;
}

// Collects one request head (and, for the control endpoint, its body) before calling done once.
void readRequest(
    QTcpSocket* socket, bool withBody,
    std::function<void(const QByteArray& method, const QString& path, const QByteArray& body)> done) {
    // Shared pointers, because the lambda's copies are const and outlive this call; both go when
    // the connection is destroyed with the socket.
    auto buffer = std::make_shared<QByteArray>();
    auto finished = std::make_shared<bool>(false);
    QObject::connect(socket, &QIODevice::readyRead, socket, [=] {
        if (*finished)
            return;
        buffer->append(socket->readAll());
        // A request may come in pieces, so each arrival searches the whole buffer again and the
        // head is parsed anew until the body is complete.
        const qsizetype end = buffer->indexOf("\r\n\r\n");
        if (end < 0) {
            if (buffer->size() > kMaxHead)
                socket->abort();
            return;
        }
        const QList<QByteArray> lines = buffer->left(end).split('\n');
        // Missing parts come out empty through value(), so a malformed request line reaches done
        // with an empty method or path and ends as a 404.
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        qsizetype length = 0;
        for (const QByteArray& line : lines.mid(1)) {
            const qsizetype colon = line.indexOf(':');
            // The name matches in any letter case, and the last such header wins. A value that is
            // no number gives 0, an empty body.
            if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        // Judged by the announced length, before the body is waited for. The trace endpoint skips
        // this, since it ignores bodies.
        if (withBody && (length < 0 || length > kMaxControlBody)) {
            socket->abort();
            return;
        }
        const QByteArray body = buffer->mid(end + 4);
        // Not finished yet: with a length of 100 and 60 bytes here, the next readyRead tries
        // again.
        if (withBody && body.size() < length)
            return;
        *finished = true;
        done(requestLine.value(0), QString::fromUtf8(requestLine.value(1)), body.left(withBody ? length : 0));
    });
}

} // namespace

QString answerName(TraceStep::Answer answer) {
    for (const auto& named : kAnswers)
        if (named.answer == answer)
            return QString::fromLatin1(named.name);
    return QStringLiteral("ip");
}

// All or nothing: the first bad step rejects the whole script with error set. An empty list is
// valid and gives an empty script; absent keys take defaults, such as status 500 and times 1.
std::optional<std::vector<TraceStep>> parseScript(const QByteArray& text, QString* error) {
    // The last argument turns parse exceptions off; broken JSON yields a discarded value that is
    // no object and so fails the next check.
    const Json doc = Json::parse(text.constData(), text.constData() + text.size(), nullptr, false);
    if (!doc.is_object() || !doc.contains("steps") || !doc["steps"].is_array()) {
        *error = QStringLiteral("a script is an object with a list \"steps\"");
        return std::nullopt;
    }
    std::vector<TraceStep> steps;
    for (const Json& spec : doc["steps"]) {
        if (!spec.is_object()) {
            *error = QStringLiteral("each step is an object");
            return std::nullopt;
        }
        TraceStep step;
        const std::string name = spec.value("answer", std::string("ip"));
        bool known = false;
        for (const auto& named : kAnswers)
            if (name == named.name) {
                step.answer = named.answer;
                known = true;
            }
        if (!known) {
            *error = QStringLiteral("unknown answer \"%1\"").arg(QString::fromStdString(name));
            return std::nullopt;
        }
        // value() falls back to its default only for an absent key and throws when the type is
        // wrong, as in "times": "3".
        try {
            step.address = QString::fromStdString(spec.value("address", std::string()));
            step.status = spec.value("status", 500);
            step.delayMs = spec.value("delay_ms", 0);
            step.times = spec.value("times", 1);
        } catch (const Json::exception& e) {
            *error = QStringLiteral("malformed step: %1").arg(QString::fromUtf8(e.what()));
            return std::nullopt;
        }
        // Takes literal addresses only; a host name or an empty string gives a null QHostAddress.
        if (step.answer == TraceStep::Answer::Address && QHostAddress(step.address).isNull()) {
            *error = QStringLiteral("answer \"address\" needs an address");
            return std::nullopt;
        }
        // Zero passes for times, as it marks a step that never runs out.
        if (step.times < 0 || step.delayMs < 0 || step.status < 100 || step.status > 599) {
            *error = QStringLiteral("times and delay_ms are not negative, status is 100 to 599");
            return std::nullopt;
        }
        steps.push_back(step);
    }
    return steps;
}

QString peerText(const QHostAddress& address) {
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    return isV4 ? QHostAddress(v4).toString() : address.toString();
}

TraceServer::TraceServer(QObject* parent) : QObject(parent) {}
TraceServer::~TraceServer() = default;

bool TraceServer::listen(const QHostAddress& address, quint16 port, const QSslConfiguration& tls,
                         QString* error) {
    _server = new QSslServer(this);
    _server->setSslConfiguration(tls);
    // A client that never finishes its handshake must not hold a connection forever.
    _server->setHandshakeTimeout(5000);
    // Emitted once the TLS handshake is done, so serveTrace gets sockets ready for plain reads.
    // The loop drains the queue, as several connections may be waiting.
    connect(_server, &QSslServer::pendingConnectionAvailable, this, [this] {
        while (auto* socket = _server->nextPendingConnection())
            serveTrace(socket);
    });
    if (!_server->listen(address, port)) {
        *error = _server->errorString();
        return false;
    }
    return true;
}

// The port really bound, which matters after listening on port 0; 0 before listen was called.
quint16 TraceServer::port() const {
    return _server ? _server->serverPort() : 0;
}

bool TraceServer::listenControl(const QHostAddress& address, quint16 port, QString* error) {
    _control = new QTcpServer(this);
    connect(_control, &QTcpServer::newConnection, this, [this] {
        while (auto* socket = _control->nextPendingConnection())
            serveControl(socket);
    });
    if (!_control->listen(address, port)) {
        *error = _control->errorString();
        return false;
    }
    return true;
}

quint16 TraceServer::controlPort() const {
    return _control ? _control->serverPort() : 0;
}

// Drops what was left of the old script, part-used steps included, but keeps the recorded
// requests; reset clears those too.
void TraceServer::setScript(std::vector<TraceStep> steps) {
    _steps = std::move(steps);
}

void TraceServer::reset() {
    _steps.clear();
    _requests.clear();
}

TraceStep TraceServer::nextStep() {
    if (_steps.empty())
        return {};
    // A copy, since the erase below destroys the original.
    TraceStep step = _steps.front();
    // With times 2 the first call leaves 1, the second reaches 0 and removes the step, and the
    // third gets the next one. A step with times 0 is never counted down, so steps behind it are
    // not reached.
    if (step.times > 0 && --_steps.front().times == 0)
        _steps.erase(_steps.begin());
    return step;
}

void TraceServer::serveTrace(QTcpSocket* socket) {
    // Frees the socket when the connection ends, and with it the handlers and timers tied to it.
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    readRequest(
        socket, false, [this, socket](const QByteArray& method, const QString& path, const QByteArray&) {
            // A query after the path is accepted, but "/cdn-cgi/tracex" is not. A refused request
            // is logged as "not_found" and uses up no step.
            if (method != "GET" || (path != QLatin1String("/cdn-cgi/trace") &&
                                    !path.startsWith(QLatin1String("/cdn-cgi/trace?")))) {
                _requests.append({peerText(socket->peerAddress()), path, QStringLiteral("not_found")});
                respond(socket, 404, "text/plain", "not found\n");
                return;
            }
            answerTrace(socket, path);
        });
}

void TraceServer::answerTrace(QTcpSocket* socket, const QString& path) {
    // Step and log entry are taken on arrival, before any delay, so steps go out in request order
    // and /requests can show an answer not yet sent.
    const TraceStep step = nextStep();
    const QString peer = peerText(socket->peerAddress());
    _requests.append({peer, path, answerName(step.answer)});
    QPointer<QTcpSocket> guard(socket);
    // Holds copies of step and peer, because a delayed call runs after this method has returned.
    // The guard and the state check cover a client that left meanwhile.
    auto act = [guard, step, peer] {
        QTcpSocket* s = guard.data();
        if (!s || s->state() != QAbstractSocket::ConnectedState)
            return;
        switch (step.answer) {
        case TraceStep::Answer::Ip:
            respond(s, 200, "text/plain", traceBody(peer));
            break;
        case TraceStep::Answer::Address:
            respond(s, 200, "text/plain", traceBody(step.address));
            break;
        case TraceStep::Answer::NoIp:
            respond(s, 200, "text/plain", traceBody(std::nullopt));
            break;
        case TraceStep::Answer::Status:
            respond(s, step.status, "text/plain", "error code: " + QByteArray::number(step.status) + '\n');
            break;
        case TraceStep::Answer::Drop:
            s->abort();
            break;
        case TraceStep::Answer::Silent:
            break;
        case TraceStep::Answer::StallBody:
            s->write(head(200, "text/plain", 4096) + "ip=" + peer.toUtf8() + '\n');
            break;
        case TraceStep::Answer::Endless: {
            s->write(head(200, "text/plain", std::nullopt) + "ip=" + peer.toUtf8() + '\n');
            // A child of the socket, so the pump stops when the socket is deleted.
            auto* pump = new QTimer(s);
            QObject::connect(pump, &QTimer::timeout, s, [s] {
                // Each tick adds 1025 bytes, but is skipped while 65536 or more are reported as
                // unsent.
                if (s->bytesToWrite() < qint64{64} * 1024)
                    s->write(QByteArray(1024, 'x') + '\n');
            });
            pump->start(2);
            break;
        }
        }
    };
    // With the socket as context, the timer's call is dropped if the socket is destroyed first.
    if (step.delayMs > 0)
        QTimer::singleShot(step.delayMs, socket, act);
    else
        act();
}

void TraceServer::serveControl(QTcpSocket* socket) {
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    readRequest(socket, true,
                [this, socket](const QByteArray& method, const QString& path, const QByteArray& body) {
                    if (method == "POST" && path == QLatin1String("/script")) {
                        QString error;
                        // Parsed before anything is replaced, so a rejected script gets a 400 with
                        // the reason and the running one stays.
                        auto steps = parseScript(body, &error);
                        if (!steps) {
                            respond(socket, 400, "application/json",
                                    QByteArray(Json{{"error", error.toStdString()}}.dump().c_str()));
                            return;
                        }
                        setScript(std::move(*steps));
                        respond(socket, 204, "application/json", {});
                    } else if (method == "GET" && path == QLatin1String("/requests")) {
                        // Explicitly an array, so an empty log is sent as [] and not as null.
                        Json list = Json::array();
                        for (const TraceRequest& r : _requests)
                            list.push_back({{"peer", r.peer.toStdString()},
                                            {"path", r.path.toStdString()},
                                            {"answer", r.answer.toStdString()}});
                        respond(socket, 200, "application/json",
                                QByteArray::fromStdString(Json{{"requests", list}}.dump()));
                    } else if (method == "POST" && path == QLatin1String("/reset")) {
                        reset();
                        respond(socket, 204, "application/json", {});
                    } else {
                        respond(socket, 404, "application/json", R"({"error":"unknown control call"})");
                    }
                });
}

} // namespace tavrin::trace
