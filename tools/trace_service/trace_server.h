#pragma once

// The trace endpoint of a public CDN as the test internet has it: HTTPS GET /cdn-cgi/trace answers a
// short key=value body whose ip line is the address the client's connection came from. A script of
// steps changes the answers per test (no ip line, an error status, a slow, dropped or silent answer, a
// fixed wrong address, a body that stalls or never ends); a plain control endpoint on loopback lets a
// test in another process set the script and read what arrived.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QSslConfiguration>
#include <QString>

#include <optional>
#include <vector>

class QSslServer;
class QTcpServer;
class QTcpSocket;

namespace tavrin::trace {

struct TraceStep {
    enum class Answer {
        Ip,        // 200 with the client's address
        Address,   // 200 with `address` instead
        NoIp,      // 200 without an ip line
        Status,    // `status` with a short error body
        Drop,      // the connection is closed without an answer
        Silent,    // the connection stays open and nothing is ever sent
        StallBody, // headers and the first body line (with the ip), then nothing
        Endless,   // a body that never ends, its first line the ip
    };
    Answer answer = Answer::Ip;
    QString address;
    int status = 500;
    int delayMs = 0; // before the answer begins
    int times = 1;   // requests this step serves; 0: every request from here on
};

// A script in its JSON form: {"steps": [{"answer": "ip"|"address"|"no_ip"|"status"|"drop"|"silent"|
// "stall_body"|"endless", "address": "...", "status": 500, "delay_ms": 0, "times": 1}, ...]}.
std::optional<std::vector<TraceStep>> parseScript(const QByteArray& json, QString* error);
QString answerName(TraceStep::Answer answer);

struct TraceRequest {
    QString peer; // dotted IPv4 (or IPv6) as the server saw it
    QString path;
    QString answer;
};

class TraceServer final : public QObject {
public:
    explicit TraceServer(QObject* parent = nullptr);
    ~TraceServer() override;

    // Listens for HTTPS on address:port; port 0 picks one. False with error set on failure.
    bool listen(const QHostAddress& address, quint16 port, const QSslConfiguration& tls, QString* error);
    quint16 port() const;
    // The plain HTTP control endpoint (see README.md).
    bool listenControl(const QHostAddress& address, quint16 port, QString* error);
    quint16 controlPort() const;

    // Replaces the script; after its steps every request gets the Ip answer.
    void setScript(std::vector<TraceStep> steps);
    // No script and no recorded requests.
    void reset();
    const QList<TraceRequest>& requests() const { return _requests; }

private:
    void serveTrace(QTcpSocket* socket);
    void answerTrace(QTcpSocket* socket, const QString& path);
    void serveControl(QTcpSocket* socket);
    TraceStep nextStep();

    QSslServer* _server = nullptr;
    QTcpServer* _control = nullptr;
    std::vector<TraceStep> _steps;
    QList<TraceRequest> _requests;
};

// The address of a peer as text, an IPv4-mapped IPv6 address written as IPv4.
QString peerText(const QHostAddress& address);

} // namespace tavrin::trace
