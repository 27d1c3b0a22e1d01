// The core program as its callers see it: refused documents, the mixed inbound's two protocols with and
// without credentials, the replies for failed connections, the adapter marker and the test knobs.

#include "support/core_runner.h"
#include "support/echo_server.h"
#include "support/proxy_client.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>
#include <QThread>
#include <QUuid>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace tavrin::testing;
using Json = nlohmann::ordered_json;

namespace {

// A loopback port that is bound but not listening: a connection to it is refused, and no other program
// can take the port while this lives.
class RefusingPort {
public:
    // The bind leaves sin_port at zero, so the kernel picks a free port and getsockname tells
    // which one. No step throws: when one of them fails _port stays 0, so a test must check port()
    // before it uses the number.
    RefusingPort() : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (_fd >= 0 && ::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
            ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            _port = ntohs(address.sin_port);
    }
    // Closing the socket gives the port back, so a test has to keep this object alive for as long
    // as it expects connections to be refused.
    ~RefusingPort() {
        if (_fd >= 0)
            ::close(_fd);
    }
    // The object owns the descriptor. A copy would close it a second time and free the port while
    // the other object still counts on it.
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    quint16 port() const { return _port; }

private:
    int _fd;
    quint16 _port = 0;
};

// Two mixed inbounds (open, and probe-style with one user), direct, block, a kind the core cannot
// speak, and rules that pick each by destination port. Port 0 lets the core take any free port (read
// it with CoreRunner::port), so no other program can take it between choosing and listening.
Json proxyDocument(quint16 open, quint16 probe, quint16 echo) {
    // The chained arg calls fill %1, %2 and %3 in that order, so they have to follow the
    // parameters. The order of the rules matters too: probe-in reaches "direct" only for the echo
    // port, and the rule after it rejects whatever else comes in there. Connections from mixed-in
    // pass both and meet the rules for ports 7 and 9, then the final "direct". Tests that don't
    // use probe-in pass 1 as the echo port.
    return Json::parse(QStringLiteral(R"({
      "log": {"level": "info"},
      "inbounds": [
        {"type": "mixed", "tag": "mixed-in", "listen": "127.0.0.1", "listen_port": %1},
        {"type": "mixed", "tag": "probe-in", "listen": "127.0.0.1", "listen_port": %2,
         "users": [{"username": "tn", "password": "secret"}]}],
      "outbounds": [
        {"type": "direct", "tag": "direct"}, {"type": "block", "tag": "block"},
        {"type": "hysteria2", "tag": "hy", "server": "127.0.0.1", "server_port": 9, "password": "p",
         "tls": {"enabled": true, "server_name": "n"}}],
      "route": {"rules": [
        {"inbound": ["probe-in"], "port": [%3], "outbound": "direct"},
        {"inbound": ["probe-in"], "action": "reject"},
        {"port": [7], "outbound": "block"},
        {"port": [9], "outbound": "hy"}],
       "final": "direct"}})")
                           .arg(open)
                           .arg(probe)
                           .arg(echo)
                           .toStdString());
}

// A VLESS node over httpupgrade or ws without TLS, on its own thread: it keeps the upgrade request and
// the VLESS header, answers 101 (with the WebSocket accept key when asked for one) and the VLESS answer
// header, then echoes. Over ws, early data in Sec-WebSocket-Protocol comes before the frames' bytes.
class UpgradeNode : public QThread {
public:
    // The members are initialised before this body runs, so the thread may use them at once. The
    // loop waits until run has stored the port, which makes port() valid as soon as the object
    // exists.
    UpgradeNode() {
        start();
        while (_port == 0)
            QThread::msleep(5);
    }
    // quit ends the event loop in run, and wait holds the destructor until that thread is done.
    // Without the wait, the mutex and the byte arrays would be destroyed while a slot could still
    // be using them.
    ~UpgradeNode() override {
        quit();
        wait();
    }
    quint16 port() const { return _port; }
    // The slots write _head on the node's thread while a test reads it on its own, hence the lock
    // and the returned copy. The value is empty until an upgrade request has come in whole, so an
    // empty head also tells a test that no upgrade reached the node.
    QByteArray head() const {
        QMutexLocker lock(&_mutex);
        return _head;
    }
    // Filled once the VLESS header is complete, which comes before the first echoed byte. A test
    // that has had its echo back can therefore read both this and head without waiting.
    QByteArray vless() const {
        QMutexLocker lock(&_mutex);
        return _vless;
    }

    // The value of a header of head, empty when absent.
    static QByteArray header(const QByteArray& head, const QByteArray& name) {
        // Splitting at the line feed leaves a carriage return on each line, which trimmed takes
        // off the value. Names are compared without regard to case, and the first match wins, so a
        // repeated header has to be looked for in another way. Only the first colon divides the
        // line: a Host value of a name and a port keeps its own colon.
        for (const QByteArray& line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == name.toLower())
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }

protected:
    void run() override {
        // The server is created inside run so that it and its sockets belong to this thread. With
        // the server and the socket as context objects, the slots below run in this thread's event
        // loop, one at a time.
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
            QTcpSocket* s = server.nextPendingConnection();
            // The connection's bytes so far and its stage live in the slot, which Qt keeps per connection.
            QObject::connect(
                s, &QTcpSocket::readyRead, s,
                [this, s, raw = QByteArray(), buffer = QByteArray(), websocket = false, stage = 0]() mutable {
                    // A read may bring any piece of the stream, so bytes gather in raw until they
                    // make up something whole. The stage is 0 until the request head is complete,
                    // 1 until the VLESS header is complete, and 2 while echoing.
                    raw += s->readAll();
                    if (stage == 0 && raw.contains("\r\n\r\n"))
                        buffer = answerUpgrade(*s, raw, websocket, stage);
                    // The head is still incomplete. The bytes stay in raw and the next read
                    // continues from there.
                    if (stage == 0)
                        return;
                    // Only appended to, because buffer may already hold the early data from the
                    // request, which comes first in the stream. Over ws an unfinished frame stays
                    // in raw for the next read; over httpupgrade there are no frames, and all of
                    // raw moves across.
                    buffer += websocket ? unframe(raw) : std::exchange(raw, {});
                    readVless(*s, buffer, websocket, stage);
                });
        });
        // Stored only after listen, since this value is what releases the constructor. Connections
        // that arrive before exec wait in the listening socket's queue.
        _port = server.serverPort();
        exec();
    }

private:
    // Takes the request head off raw and answers it; the early data it carried.
    QByteArray answerUpgrade(QTcpSocket& s, QByteArray& raw, bool& websocket, int& stage) {
        // The 4 covers the blank line's own bytes, so head ends right after it. Whatever the
        // client sent behind the head stays in raw as the first bytes of the tunnel.
        const qsizetype end = raw.indexOf("\r\n\r\n") + 4;
        const QByteArray head = raw.left(end);
        raw.remove(0, end);
        const QByteArray key = header(head, "Sec-WebSocket-Key");
        // Both transports ask for "Upgrade: websocket", so the key is what tells them apart: a
        // request that carries one is ws and uses frames, one without it is httpupgrade and sends
        // plain bytes.
        websocket = !key.isEmpty();
        QByteArray answer =
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n";
        // The accept value is the Base64 form of the SHA-1 over the key and the fixed string from
        // the WebSocket standard. A client compares it with its own result and drops the
        // connection when they differ.
        if (websocket)
            answer += "Sec-WebSocket-Accept: " +
                      QCryptographicHash::hash(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                               QCryptographicHash::Sha1)
                          .toBase64() +
                      "\r\n";
        s.write(answer + "\r\n");
        stage = 1;
        // The lock is taken only for the store and held to the end of the function. Calling head()
        // from here would lock the same mutex twice and hang, as it isn't recursive; the local
        // head is used instead.
        QMutexLocker lock(&_mutex);
        _head = head;
        // The early data comes in the URL-safe Base64 alphabet. When the header is absent the
        // result is empty, and the VLESS header is then expected entirely from the stream.
        return QByteArray::fromBase64(header(head, "Sec-WebSocket-Protocol"), QByteArray::Base64UrlEncoding);
    }

    // The payloads of the whole masked client frames at the start of raw.
    static QByteArray unframe(QByteArray& raw) {
        QByteArray out;
        // A short masked frame has two bytes of header, four of mask and then the payload, so
        // "hello" takes 2 + 4 + 5 = 11 bytes. Lengths of 126 and 127 announce a longer length
        // field, which isn't read here: such a frame ends the loop and stays in raw. Tests over ws
        // have to keep each frame's payload below 126 bytes.
        while (raw.size() >= 6 && (quint8(raw[1]) & 0x7f) < 126) {
            const qsizetype length = quint8(raw[1]) & 0x7f;
            // The frame's length is known but its payload isn't all here yet, so it is left
            // untouched for the next read.
            if (raw.size() < 6 + length)
                break;
            // Opcode 2 is binary data. Frames of other kinds are still removed below, but add
            // nothing to the stream.
            if ((quint8(raw[0]) & 0x0f) == 2) {
                // The mask sits in bytes 2 to 5 and repeats every four bytes: payload byte 5, for
                // example, is combined with raw[2 + 1].
                for (qsizetype i = 0; i < length; ++i)
                    out += char(raw[6 + i] ^ raw[2 + i % 4]);
            }
            raw.remove(0, 6 + length);
        }
        return out;
    }

    void readVless(QTcpSocket& s, QByteArray& buffer, bool websocket, int& stage) {
        // 0x82 marks a final binary frame, and server frames carry no mask. The length has to fit
        // the single byte after it, so over ws one call may send at most 125 bytes.
        const auto send = [&](const QByteArray& data) {
            s.write(websocket ? QByteArray(1, char(0x82)) + char(data.size()) + data : data);
        };
        // Version, 16-byte id, no add-ons, TCP, port, domain type, length, name.
        if (stage == 1 && buffer.size() >= 23 && buffer.size() >= 23 + quint8(buffer.at(22))) {
            // The fixed part is 1 + 16 + 1 + 1 + 2 + 1 = 22 bytes, so byte 22 holds the length of
            // the name and the name starts at 23. For "far.example", 11 bytes long, end is 34. The
            // size is checked before byte 22 is read, then once more with the name's length.
            const qsizetype end = 23 + quint8(buffer.at(22));
            {
                QMutexLocker lock(&_mutex);
                _vless = buffer.left(end);
            }
            buffer.remove(0, end);
            // The answer header is the version and an add-on length of zero. It has to go out
            // before any echoed byte, because the client strips it from the start of the stream.
            send(QByteArray::fromHex("0000"));
            stage = 2;
        }
        // Not an else branch: payload that arrived together with the VLESS header is echoed in the
        // same call. Left to wait, it would stay in buffer until the client sent something more.
        if (stage == 2 && !buffer.isEmpty())
            send(std::exchange(buffer, {}));
    }

    // Atomic because the node's thread stores it while the constructor polls it from another
    // thread.
    std::atomic<quint16> _port{0};
    mutable QMutex _mutex;
    QByteArray _head, _vless;
};

// proxyDocument with a VLESS outbound "proxy" over httpupgrade to node:port taking every connection
// not ruled otherwise, and the application's DNS servers: "dns-remote" through "proxy", and with
// systemResolver also "dns-local", the system's resolver, named for what the outbounds dial.
Json nodeByNameDocument(const QString& node, quint16 port, bool systemResolver) {
    // The DNS server added below is reached through "proxy", and "proxy" itself may need a name
    // looked up before it can dial. With node as "localhost" and no system resolver this forms a
    // circle; with an address there is nothing to look up. The DNS section's own final stays
    // "dns-remote" in both cases, as only default_domain_resolver changes what the outbounds use.
    Json doc = proxyDocument(0, 0, 1);
    doc["outbounds"].push_back(Json::parse(QStringLiteral(R"({"type": "vless", "tag": "proxy", "server": "%1",
        "server_port": %2, "uuid": "5f0c8b9e-6a43-4d8e-9a51-0f5d1c2b3a41",
        "transport": {"type": "httpupgrade", "path": "/up"}})")
                                               .arg(node)
                                               .arg(port)
                                               .toStdString()));
    doc["dns"] = Json::parse(R"({"servers": [{"tag": "dns-remote", "type": "tcp", "server": "192.0.2.53",
        "server_port": 53, "detour": "proxy"}], "final": "dns-remote"})");
    doc["route"]["final"] = "proxy";
    if (systemResolver) {
        doc["dns"]["servers"].push_back(Json{{"tag", "dns-local"}, {"type", "local"}});
        doc["route"]["default_domain_resolver"] = "dns-local";
    }
    return doc;
}

// The level "warn" and the timestamps are part of what the adapter test checks: each line it reads
// has to start with a time and WARN.
Json tunDocument() {
    return Json::parse(R"({"log": {"level": "warn", "timestamp": true},
      "inbounds": [{"type": "tun", "tag": "tun-in", "address": ["172.19.0.1/30"], "mtu": 1500, "stack": "system",
                    "auto_route": true, "strict_route": false}],
      "outbounds": [{"type": "direct", "tag": "direct"}]})");
}

} // namespace

// Each test starts its own core process through CoreRunner and judges it by its exit code, its
// printed lines and the bytes that come through its inbounds. No state passes from one test
// function to the next. The functions ending in _data supply the rows for the test of the same
// name.
class TestCoreProgram : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs this before the other tests and skips them when it fails, so a missing program
    // shows up as one clear message.
    void initTestCase() { QVERIFY2(QFile::exists(CoreRunner::program()), "TAVRIN_CORE_PROGRAM is not set"); }

    void refusesABadDocumentWithOneLine_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QString>("line");
        QTest::newRow("malformed") << QByteArray("{\"log\":") << "FATAL config: malformed JSON: ";
        QTest::newRow("unknown key") << QByteArray(
                                            R"({"outbounds":[{"type":"direct","tag":"d","detour":"x"}]})")
                                     << R"(FATAL config: outbounds[0]: unknown key "detour")";
        QTest::newRow("dangling tag")
            << QByteArray(R"({"outbounds":[{"type":"direct","tag":"d"}],"route":{"final":"proxy"}})")
            << R"(FATAL config: route.final: no outbound tagged "proxy")";
        QTest::newRow("unknown type") << QByteArray(R"({"inbounds":[{"type":"redirect","tag":"r"}]})")
                                      << R"(FATAL config: inbounds[0].type: unknown inbound type "redirect")";
        // 1e400 is well formed as JSON but lies beyond the largest double, about 1.8e308, so it
        // has to be refused while parsing and not reach the port check as infinity.
        QTest::newRow("number beyond a double")
            << QByteArray(
                   R"({"inbounds":[{"type":"mixed","tag":"m","listen":"127.0.0.1","listen_port":1e400}]})")
            << "FATAL config: malformed JSON: number overflow";
        // A 1 with 400 zeros behind it is also beyond a double, but here the digits sit inside a
        // string. The JSON parser accepts them, and the refusal has to come from the reading of
        // the duration.
        QTest::newRow("duration of 400 digits")
            << "{\"route\":{\"rule_set\":[{\"type\":\"remote\",\"tag\":\"r\",\"format\":\"binary\","
               "\"url\":\"https://x.test/r.srs\",\"update_interval\":\"1" +
                   QByteArray(400, '0') + "s\"}]}}"
            << "FATAL config: route.rule_set[0].update_interval: expected a positive duration";
        // The brackets are balanced, so the depth alone is wrong with this text. The expected
        // message shows that the core stops at its limit of 512 levels, long before the 100000
        // given here.
        QTest::newRow("nested too deeply")
            << "{\"log\":" + QByteArray(100000, '[') + QByteArray(100000, ']') + "}"
            << "FATAL config: malformed JSON: nested deeper than 512 levels";
        // With a tag such as "../../x", a file name built from the tag would point outside the
        // folder meant for it.
        QTest::newRow("rule set tag leaves the folder")
            << QByteArray("{\"route\":{\"rule_set\":[{\"type\":\"remote\",\"tag\":\"../../x\","
                          "\"format\":\"binary\",\"url\":\"https://x.test/r.srs\"}]}}")
            << R"(FATAL config: route.rule_set[0].tag: expected a rule set tag without a path separator)";
    }

    void refusesABadDocumentWithOneLine() {
        QFETCH(QByteArray, text);
        QFETCH(QString, line);
        CoreRunner core;
        core.startText(text);
        QCOMPARE(core.waitForExit(), 1);
        QStringList lines = core.lines();
        // Exactly one line, so neither a second error nor other output may follow the refusal. The
        // line is compared by its start, because some rows leave out the parser's own wording at
        // the end.
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(line), qPrintable(lines[0]));
    }

    void refusesAPortInUse() {
        EchoServer busy;
        CoreRunner core;
        // The echo server already holds the port, so the first inbound can't listen. The start has
        // to fail as a whole, with exit code 1, although the second inbound could have had its
        // port.
        QVERIFY(!core.start(proxyDocument(busy.port(), 0, 1)));
        QCOMPARE(core.waitForExit(), 1);
        QVERIFY2(core.hasLine(QStringLiteral("FATAL inbound/mixed[mixed-in]: cannot listen on 127.0.0.1:%1")
                                  .arg(busy.port())),
                 qPrintable(core.output()));
    }

    // Asked for port 0, the core prints the port it got at any log level: it is the caller's only way
    // to learn it.
    void printsThePortItGotWhateverTheLevel() {
        EchoServer echo;
        Json doc = proxyDocument(0, 0, 1);
        doc["log"]["level"] = "error";
        CoreRunner core;
        QVERIFY2(core.start(doc), qPrintable(core.output()));
        const quint16 open = core.port(QStringLiteral("mixed-in"));
        QVERIFY(open != 0 && open != core.port(QStringLiteral("probe-in")));
        QVERIFY2(
            core.hasLine(QStringLiteral("INFO inbound/mixed[mixed-in]: listening on 127.0.0.1:%1").arg(open)),
            qPrintable(core.output()));
        ProxyResult socks = socksConnect(open, "127.0.0.1", echo.port());
        QVERIFY2(socks.ok, socks.reply.toHex().constData());
        // One line for each of the two inbounds and nothing else, even after a connection has been
        // carried: at level "error" only the port lines get past the filter.
        QCOMPARE(core.lines().size(), 2);
    }

    void carriesSocksAndHttpWithAndWithoutCredentials_data() {
        QTest::addColumn<QString>("protocol"); // socks, connect, get
        QTest::addColumn<bool>("probe");       // the inbound with users
        QTest::addColumn<QByteArray>("user");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<bool>("carried");
        QTest::addColumn<QByteArray>("reply"); // how a refusal starts
        for (QString protocol : {"socks", "connect", "get"}) {
            // A refusal depends on how far the client got. In SOCKS a wrong password is answered
            // in the password step, with version 1 and a status that isn't zero, while a client
            // that offers no password gets 05ff, meaning no acceptable method. HTTP has one answer
            // for both, status 407.
            QByteArray refusal = protocol == "socks" ? QByteArray::fromHex("0101") : "HTTP/1.1 407";
            QByteArray missing = protocol == "socks" ? QByteArray::fromHex("05ff") : "HTTP/1.1 407";
            QTest::addRow("%s open", qPrintable(protocol))
                << protocol << false << QByteArray() << QByteArray() << true << QByteArray();
            QTest::addRow("%s probe, right password", qPrintable(protocol))
                << protocol << true << QByteArray("tn") << QByteArray("secret") << true << QByteArray();
            // The password differs from the right one only in the case of its last letter, so a
            // comparison that ignored case would fail this row.
            QTest::addRow("%s probe, wrong password", qPrintable(protocol))
                << protocol << true << QByteArray("tn") << QByteArray("secreT") << false << refusal;
            QTest::addRow("%s probe, no credentials", qPrintable(protocol))
                << protocol << true << QByteArray() << QByteArray() << false << missing;
        }
    }

    void carriesSocksAndHttpWithAndWithoutCredentials() {
        QFETCH(QString, protocol);
        QFETCH(bool, probe);
        QFETCH(QByteArray, user);
        QFETCH(QByteArray, password);
        QFETCH(bool, carried);
        QFETCH(QByteArray, reply);
        EchoServer echo;
        CoreRunner core;
        // The echo server's port goes into the document because probe-in may reach only that port.
        // With another number the rows with the right password would be rejected by the rules.
        QVERIFY2(core.start(proxyDocument(0, 0, echo.port())), qPrintable(core.output()));
        const quint16 port = core.port(probe ? QStringLiteral("probe-in") : QStringLiteral("mixed-in"));
        QVERIFY(port != 0);
        QByteArray authority = "127.0.0.1:" + QByteArray::number(echo.port());
        ProxyResult result =
            protocol == "socks"     ? socksConnect(port, "127.0.0.1", echo.port(), user, password)
            : protocol == "connect" ? httpConnect(port, authority, user, password)
                                    : httpGet(port, "http://" + authority + "/x?y=1", user, password);
        QCOMPARE(result.ok, carried);
        if (!carried) {
            QVERIFY2(result.reply.startsWith(reply), result.reply.toHex().constData());
            // The refusal has to come before any dialling: a client without valid credentials must
            // not cause even a connection to the target.
            QCOMPARE(echo.connections(), 0);
            return;
        }
        if (protocol == "get") {
            // The client asks the proxy for an absolute URL, but the target has to see only the
            // path and query, which its answer repeats.
            QVERIFY2(result.reply.endsWith("peer=127.0.0.1 path=/x?y=1"), result.reply.constData());
        } else {
            QCOMPARE(roundTrip(*result.socket, "ping through", 12), QByteArray("ping through"));
        }
        QCOMPARE(core.terminate(), 0);
    }

    void answersFailedConnections_data() {
        QTest::addColumn<quint16>("port"); // 0: a port that refuses connections
        QTest::addColumn<QByteArray>("socksReply");
        QTest::addColumn<QByteArray>("httpStatus");
        QTest::addColumn<QString>("line");
        // The SOCKS codes tell the causes apart: 5 is a refused connection, 2 is forbidden by the
        // rules and 1 is a general failure. HTTP has 403 for the rule and 502 for the other two.
        // The refused row's line stops before the port, which is known only when the test runs.
        QTest::newRow("refused") << quint16(0) << QByteArray::fromHex("0505") << QByteArray("HTTP/1.1 502")
                                 << "ERROR outbound/direct[direct]: connection to 127.0.0.1:";
        QTest::newRow("blocked") << quint16(7) << QByteArray::fromHex("0502") << QByteArray("HTTP/1.1 403")
                                 << "";
        QTest::newRow("unsupported kind")
            << quint16(9) << QByteArray::fromHex("0501") << QByteArray("HTTP/1.1 502")
            << "ERROR outbound/hysteria2[hy]: connection to 127.0.0.1:9 failed: Hysteria2 is not supported "
               "by this core";
    }

    void answersFailedConnections() {
        QFETCH(quint16, port);
        QFETCH(QByteArray, socksReply);
        QFETCH(QByteArray, httpStatus);
        QFETCH(QString, line);
        RefusingPort refusing;
        // The row can't name the port, as the kernel chooses it only now, so 0 stands in for it.
        // The check below also catches a RefusingPort that failed to bind.
        if (port == 0)
            port = refusing.port();
        QVERIFY(port != 0);
        CoreRunner core;
        QVERIFY(core.start(proxyDocument(0, 0, 1)));
        const quint16 open = core.port(QStringLiteral("mixed-in"));
        ProxyResult socks = socksConnect(open, "127.0.0.1", port);
        QVERIFY(!socks.ok);
        // Only the version and the reply code are compared; an address follows them in a SOCKS
        // reply.
        QCOMPARE(socks.reply.left(2), socksReply);
        ProxyResult http = httpConnect(open, "127.0.0.1:" + QByteArray::number(port));
        QVERIFY(!http.ok);
        QVERIFY2(http.reply.startsWith(httpStatus), http.reply.constData());
        QVERIFY2(core.hasLine(line), qPrintable(core.output()));
        // The SOCKS and the HTTP attempt each fail once, and each has to leave one line, which
        // makes two.
        if (!line.isEmpty())
            QCOMPARE(core.output().count(line), 2);
    }

    // A name the direct outbound dials is looked up under the resolver's own strategy, else the DNS
    // section's: here "ipv6_only" against an echo server on 127.0.0.1 alone.
    void dialsANameUnderTheLookupsStrategy_data() {
        QTest::addColumn<QString>("resolver");
        QTest::addColumn<bool>("carried");
        // The row's text is parsed as JSON below, so the tag keeps its quotes. The second row
        // shows that "as_is" sets no strategy of its own: the section's "ipv6_only" still applies
        // and the echo server, on IPv4 alone, is out of reach. In the third row "prefer_ipv4"
        // replaces it.
        QTest::newRow("a tag: the DNS section's ipv6_only") << R"("dns-local")" << false;
        QTest::newRow("an object with as_is: the DNS section's ipv6_only")
            << R"({"server": "dns-local", "strategy": "as_is"})" << false;
        QTest::newRow("an object with prefer_ipv4: its own")
            << R"({"server": "dns-local", "strategy": "prefer_ipv4"})" << true;
    }
    void dialsANameUnderTheLookupsStrategy() {
        QFETCH(QString, resolver);
        QFETCH(bool, carried);
        EchoServer echo;
        Json doc = proxyDocument(0, 0, echo.port());
        doc["dns"] =
            Json::parse(R"({"servers": [{"tag": "dns-local", "type": "local"}], "strategy": "ipv6_only"})");
        doc["route"]["default_domain_resolver"] = Json::parse(resolver.toStdString());
        CoreRunner core;
        QVERIFY2(core.start(doc), qPrintable(core.output()));
        // The echo server's port matches no rule for mixed-in, so the connection falls to the
        // final "direct", which has to resolve "localhost" itself.
        ProxyResult socks = socksConnect(core.port(QStringLiteral("mixed-in")), "localhost", echo.port());
        QCOMPARE(socks.ok, carried);
        if (carried)
            QCOMPARE(roundTrip(*socks.socket, "by name", 7), QByteArray("by name"));
        else
            QCOMPARE(echo.connections(), 0);
        QCOMPARE(core.terminate(), 0);
    }

    void repliesOnlyOnceTheOutboundIsConnected() {
        // A node that takes the TCP connection but never answers the upgrade: the CONNECT waits.
        EchoServer node(QHostAddress::LocalHost, 0, EchoServer::Silent);
        Json doc = proxyDocument(0, 0, 1);
        doc["outbounds"].push_back(
            Json::parse(QStringLiteral(R"({"type": "vless", "tag": "proxy", "server": "127.0.0.1",
            "server_port": %1, "uuid": "5f0c8b9e-6a43-4d8e-9a51-0f5d1c2b3a41",
            "transport": {"type": "ws", "path": "/ws"}})")
                            .arg(node.port())
                            .toStdString()));
        doc["route"]["final"] = "proxy";
        CoreRunner core;
        QVERIFY(core.start(doc));
        ProxyResult http = httpConnect(core.port(QStringLiteral("mixed-in")), "192.0.2.20:443", {}, {}, 1500);
        QVERIFY(!http.ok);
        QVERIFY2(http.reply.isEmpty(), http.reply.constData());
        // The empty reply alone could also mean that nothing was dialled. The one connection at
        // the node shows that the core had reached it and was holding back its answer until the
        // upgrade.
        QCOMPARE(node.connections(), 1);
    }

    // The upgrade request as the real core writes it: the path in URL form, the Host each transport
    // takes, and WebSocket early data in the header named, the rest in frames.
    void speaksVlessOverEachUpgrade_data() {
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QByteArray>("requestLine");
        QTest::addColumn<QString>("host"); // %1: the node's port
        QTest::addColumn<int>("early");    // bytes of the VLESS header sent as early data
        // The question mark is escaped as %3F, as it would otherwise begin a query and shorten the
        // path. The transport's "host" wins over the Host header, while other headers such as
        // X-Extra are passed on.
        QTest::newRow("httpupgrade: query escaped, its own host, a Host header dropped")
            << R"({"type": "httpupgrade", "path": "/up?ed=1", "host": "cdn.example",
                  "headers": {"Host": "ignored.example", "X-Extra": "1"}})"
            << QByteArray("GET /up%3Fed=1 HTTP/1.1") << "cdn.example" << 0;
        // The path gains its leading slash, and a Host given among the headers is ignored for
        // httpupgrade even when "host" is missing.
        QTest::newRow("httpupgrade without host or TLS: the server's address")
            << R"({"type": "httpupgrade", "path": "up", "headers": {"Host": "ignored.example"}})"
            << QByteArray("GET /up HTTP/1.1") << "127.0.0.1:%1" << 0;
        // An escape already in the path stays as it is; escaping it again would turn %2F into
        // %252F. Unlike httpupgrade, ws takes its Host from the headers.
        QTest::newRow("ws: Host header, escapes kept, no early data")
            << R"({"type": "ws", "path": "/w%2Fs", "headers": {"Host": "cdn.example"}})"
            << QByteArray("GET /w%2Fs HTTP/1.1") << "cdn.example" << 0;
        // The limit of 2048 is above the header's 23 + 11 = 34 bytes, so all 34 travel in the
        // request.
        QTest::newRow("ws without Host: the server's address; a blank escaped; the whole header early")
            << R"({"type": "ws", "path": "/w s", "max_early_data": 2048,
                  "early_data_header_name": "Sec-WebSocket-Protocol"})"
            << QByteArray("GET /w%20s HTTP/1.1") << "127.0.0.1:%1" << 34;
        // The first 10 bytes go in the request and the other 24 in frames, so the node has to join
        // the two parts in order to read the header.
        QTest::newRow("ws: early data shorter than the header")
            << R"({"type": "ws", "path": "/ws", "headers": {"Host": "cdn.example"}, "max_early_data": 10,
                  "early_data_header_name": "Sec-WebSocket-Protocol"})"
            << QByteArray("GET /ws HTTP/1.1") << "cdn.example" << 10;
    }

    void speaksVlessOverEachUpgrade() {
        QFETCH(QString, transport);
        QFETCH(QByteArray, requestLine);
        QFETCH(QString, host);
        QFETCH(int, early);
        UpgradeNode node;
        Json doc = proxyDocument(0, 0, 1);
        doc["outbounds"].push_back(Json{{"type", "vless"},
                                        {"tag", "proxy"},
                                        {"server", "127.0.0.1"},
                                        {"server_port", node.port()},
                                        {"uuid", "5f0c8b9e-6a43-4d8e-9a51-0f5d1c2b3a41"},
                                        {"transport", Json::parse(transport.toStdString())}});
        doc["route"]["final"] = "proxy";
        CoreRunner core;
        QVERIFY2(core.start(doc), qPrintable(core.output()));
        ProxyResult socks = socksConnect(core.port(QStringLiteral("mixed-in")), "far.example", 8443);
        QVERIFY2(socks.ok, socks.reply.toHex().constData());
        // This has to come before node.head() and node.vless() are read: the echo proves that the
        // node has stored both.
        QCOMPARE(roundTrip(*socks.socket, "hello", 5), QByteArray("hello"));
        const QByteArray head = node.head();
        QVERIFY2(head.startsWith(requestLine + "\r\n"), head.constData());
        if (host.contains(QStringLiteral("%1")))
            host = host.arg(node.port());
        QCOMPARE(UpgradeNode::header(head, "Host"), host.toUtf8());
        // UpgradeNode::header stops at the first match, so only this count would notice a second
        // Host line.
        QCOMPARE(head.count("Host:"), 1);
        QVERIFY(head.contains("Upgrade: websocket\r\n"));
        QCOMPARE(head.contains("X-Extra: 1\r\n"), transport.contains(QStringLiteral("X-Extra")));
        // Version 0, the id as 16 bytes, no add-ons, command 1 for TCP, the port 20fb, which is
        // 8443, type 2 for a domain, and 0b for the 11 bytes of the name. The name goes to the
        // node unresolved.
        const QByteArray vless = QByteArray::fromHex("00") +
                                 QUuid("5f0c8b9e-6a43-4d8e-9a51-0f5d1c2b3a41").toRfc4122() +
                                 QByteArray::fromHex("000120fb020b") + "far.example";
        QCOMPARE(node.vless().toHex(), vless.toHex());
        // With early at 0 the expected value is empty, so the header must not carry anything.
        // Otherwise it is unpadded: 10 bytes become 14 characters.
        QCOMPARE(UpgradeNode::header(head, "Sec-WebSocket-Protocol"),
                 vless.left(early).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    }

    // A node given by host name, resolved through the document's one DNS server, which dials through
    // that node: each connection fails with the real core's line. With the system's resolver named for
    // the outbounds the name resolves ("localhost", from the hosts file) and the connection is carried.
    void resolvesANodeNameOutsideItsOwnTunnel_data() {
        QTest::addColumn<QString>("node");
        QTest::addColumn<bool>("systemResolver");
        QTest::addColumn<bool>("carried");
        QTest::newRow("by name, one server through the node") << "localhost" << false << false;
        QTest::newRow("by name, the system's resolver named") << "localhost" << true << true;
        QTest::newRow("by address, one server through the node") << "127.0.0.1" << false << true;
    }
    void resolvesANodeNameOutsideItsOwnTunnel() {
        QFETCH(QString, node);
        QFETCH(bool, systemResolver);
        QFETCH(bool, carried);
        UpgradeNode upgrade;
        CoreRunner core;
        QVERIFY2(core.start(nodeByNameDocument(node, upgrade.port(), systemResolver)),
                 qPrintable(core.output()));
        const quint16 open = core.port(QStringLiteral("mixed-in"));
        // Two connections, so that the second shows that the first failure neither stopped the
        // core nor changed its answer.
        for (int i = 0; i < 2; ++i) {
            ProxyResult socks = socksConnect(open, "far.example", 8443);
            QCOMPARE(socks.ok, carried);
            if (carried)
                QCOMPARE(roundTrip(*socks.socket, "hello", 5), QByteArray("hello"));
        }
        // The line names the destination the client asked for, not the node whose name could not
        // be looked up.
        const QString loop =
            QStringLiteral("ERROR outbound/vless[proxy]: connection to far.example:8443 failed: "
                           "DNS query loopback in transport[dns-remote]");
        QCOMPARE(core.output().count(loop), carried ? 0 : 2);
        // In the failing row not even an upgrade request may reach the node, as its name was not
        // resolved.
        QCOMPARE(upgrade.head().isEmpty(), !carried);
        // The core runs on either way.
        QCOMPARE(core.terminate(), 0);
    }

    // A remote rule set's first download needs the node: when its name loops, the start ends before any
    // inbound listens; with the system's resolver the core starts (the download itself then fails here,
    // which it only warns about).
    void aRuleSetDownloadThatLoopsEndsTheStart_data() {
        QTest::addColumn<bool>("systemResolver");
        QTest::newRow("one server through the node") << false;
        QTest::newRow("the system's resolver named") << true;
    }
    void aRuleSetDownloadThatLoopsEndsTheStart() {
        QFETCH(bool, systemResolver);
        UpgradeNode upgrade;
        Json doc = nodeByNameDocument(QStringLiteral("localhost"), upgrade.port(), systemResolver);
        // The download goes through "proxy", so it needs the node's name before anything else.
        // Where that name resolves, the node merely echoes what it gets and no rule set can come
        // back.
        doc["route"]["rule_set"] = Json::array({Json{{"type", "remote"},
                                                     {"tag", "ru-ip"},
                                                     {"format", "binary"},
                                                     {"url", "https://cdn.tavrin.test/rule-set/geoip-ru.srs"},
                                                     {"download_detour", "proxy"}}});
        CoreRunner core;
        // The start has to succeed in exactly the row that names the system's resolver.
        QCOMPARE(core.start(doc), systemResolver);
        if (systemResolver) {
            QCOMPARE(core.terminate(), 0);
            return;
        }
        QCOMPARE(core.waitForExit(), 1);
        QVERIFY2(core.hasLine(QStringLiteral(
                     "FATAL start service: initialize rule-set[0]: initial rule-set: ru-ip: Get "
                     "\"https://cdn.tavrin.test/rule-set/geoip-ru.srs\": DNS query loopback in "
                     "transport[dns-remote]")),
                 qPrintable(core.output()));
        QVERIFY2(!core.hasLine(QStringLiteral("listening on")), qPrintable(core.output()));
    }

    void recordsTheAdapterAndCarriesNothingOutsideTheTestInternet() {
        CoreRunner core;
        // Removed before the start, since the child process gets its environment when it is
        // launched.
        core.unsetEnv(QStringLiteral("TAVRIN_TEST_INTERNET"));
        QVERIFY2(core.start(tunDocument()), qPrintable(core.output()));
        QString marker = QDir(core.workDir()).filePath(QStringLiteral("tun-adapter.json"));
        QFile file(marker);
        QVERIFY(file.open(QIODevice::ReadOnly));
        Json recorded = Json::parse(file.readAll().toStdString());
        QVERIFY(recorded["friendly_name"] == "sing-tun Tunnel");
        QVERIFY(recorded["carries_traffic"] == false);
        // The line may be printed shortly after the start is reported, so the test waits for it.
        // The loop below then has at least this one line to check.
        QVERIFY(QTest::qWaitFor([&] { return core.hasLine(QStringLiteral("no traffic is carried")); }, 5000));
        // log.level warn with timestamps: the warning has its time, nothing below warn is printed.
        static const QRegularExpression stamped(
            QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z WARN "));
        for (const QString& line : core.lines())
            QVERIFY2(stamped.match(line).hasMatch(), qPrintable(line));
        QCOMPARE(core.terminate(), 0);
        // An orderly end removes the marker. The next test relies on the opposite after a kill.
        QVERIFY(!QFile::exists(marker));
    }

    void leavesTheMarkerWhenKilledAndCanRefuseToStartOverIt() {
        CoreRunner first;
        QVERIFY(first.start(tunDocument()));
        // A killed process can't clean up after itself, so the marker stays behind and serves as
        // the stale one for the two runs below.
        first.kill();
        QString marker = QDir(first.workDir()).filePath(QStringLiteral("tun-adapter.json"));
        QVERIFY(QFile::exists(marker));
        QFile::copy(marker, marker + ".kept");

        CoreRunner refusing;
        // The marker has to be in the new working folder before the core starts there. QFile::copy
        // doesn't overwrite, so the check also shows that the folder held no marker yet.
        QVERIFY(QFile::copy(marker + ".kept",
                            QDir(refusing.workDir()).filePath(QStringLiteral("tun-adapter.json"))));
        refusing.setEnv(QStringLiteral("TAVRIN_CORE_REFUSE_STALE_ADAPTER"), QStringLiteral("1"));
        refusing.start(tunDocument(), 3000);
        QCOMPARE(refusing.waitForExit(), 1);
        QVERIFY2(refusing.hasLine(QStringLiteral("a stale adapter \"sing-tun Tunnel\" exists")),
                 qPrintable(refusing.output()));

        // The same stale marker without the refusing knob: the core warns, replaces the marker and
        // runs as usual.
        CoreRunner replacing;
        QVERIFY(QFile::copy(marker + ".kept",
                            QDir(replacing.workDir()).filePath(QStringLiteral("tun-adapter.json"))));
        QVERIFY(replacing.start(tunDocument()));
        QVERIFY(QTest::qWaitFor(
            [&] { return replacing.hasLine(QStringLiteral("replacing the stale adapter marker")); }, 5000));
        QCOMPARE(replacing.terminate(), 0);
    }

    void exitsByItselfWhenAsked() {
        CoreRunner core;
        core.setEnv(QStringLiteral("TAVRIN_CORE_EXIT_AFTER"), QStringLiteral("0.5"));
        // 7 differs from the 0 of an orderly end and the 1 of a refused start, so this exit can't
        // be mistaken for either.
        core.setEnv(QStringLiteral("TAVRIN_CORE_EXIT_CODE"), QStringLiteral("7"));
        QVERIFY(core.start(tunDocument()));
        QCOMPARE(core.waitForExit(5000), 7);
    }

    void delaysItsStartWhenAsked() {
        CoreRunner core;
        core.setEnv(QStringLiteral("TAVRIN_CORE_DELAY_START"), QStringLiteral("1.5"));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(core.start(proxyDocument(0, 0, 1)));
        // The delay is given in seconds and the timer counts milliseconds. The bound lies 100 ms
        // below the 1500 asked for, which leaves room for timers that don't agree exactly.
        QVERIFY2(timer.elapsed() >= 1400, qPrintable(QString::number(timer.elapsed())));
    }

    void documentsItsKnobs() {
        QProcess help;
        help.start(CoreRunner::program(), {QStringLiteral("help")});
        QVERIFY(help.waitForFinished(5000));
        QCOMPARE(help.exitCode(), 0);
        QByteArray text = help.readAllStandardOutput();
        // A knob that is renamed in the program but not in its help text, or the other way round,
        // fails here under its name.
        for (const char* knob : {"TAVRIN_CORE_DELAY_START", "TAVRIN_CORE_EXIT_AFTER", "TAVRIN_CORE_EXIT_CODE",
                                 "TAVRIN_CORE_REFUSE_STALE_ADAPTER", "run -c FILE"})
            QVERIFY2(text.contains(knob), knob);
    }
};

// The guiless main creates a QCoreApplication, so the tests run without a display. The moc file is
// included because the Q_OBJECT class is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(TestCoreProgram)
#include "test_core_program.moc"
