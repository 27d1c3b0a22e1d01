// The probes through the core's probe inbound against scripted local proxies: the exact bytes they
// send, every wrong answer, the time limits (virtual time, with replies that come after the limit),
// the best of two handshake tries, and the readers under split and closing streams.

#include "runtime/core_probes.h"
#include "support/await_task.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <functional>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// Its four characters appear as 04 70 61 35 35 in the exact SOCKS exchange checked below; a change
// here has to be made there too.
const QString kPassword = QStringLiteral("pa55");

// A loopback server whose connections a test scripts: onData sees each connection's accumulated input.
class FakeInbound {
public:
    using Handler = std::function<void(QTcpSocket* socket, QByteArray& input, int connection)>;
    // Connections are numbered from 0 in the order they are taken, and that number picks the
    // script and the recorded input. The callbacks capture this, so the object has to stay where
    // it was built.
    explicit FakeInbound(Handler handler) : _handler(std::move(handler)) {
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            // One newConnection signal can stand for several waiting sockets, so the queue is
            // emptied each time.
            while (QTcpSocket* socket = _server.nextPendingConnection()) {
                const int index = _connections++;
                // The readyRead callback holds the buffer through the shared pointer, so input
                // gathers across reads and lives as long as that connection's callback.
                auto input = std::make_shared<QByteArray>();
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, input, index] {
                    *input += socket->readAll();
                    // Recorded before the handler runs, so a handler that changes its input does
                    // not alter what received() reports.
                    _received[index] = *input;
                    _handler(socket, *input, index);
                });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Without a port argument the system picks a free one, so tests do not collide on a fixed
        // number. QVERIFY returns from this constructor only: after a failed listen the test goes
        // on with port 0.
        QVERIFY(_server.listen(QHostAddress::LocalHost));
    }
    int port() const { return _server.serverPort(); }
    int connections() const { return _connections; }
    // A connection that has not sent anything gives an empty array.
    QByteArray received(int connection) const { return _received.value(connection); }

private:
    QTcpServer _server;
    Handler _handler;
    int _connections = 0;
    QHash<int, QByteArray> _received;
};

// One SOCKS5 try as the fake inbound answers it (hex replies; "" at a step: no answer from there on).
struct SocksScript {
    // The replies follow SOCKS5: version 5 with method 2 (user name and password), then version 1
    // with status 0, then a ten-byte connect reply of version, result, reserved byte, address type
    // 1, four address bytes and two port bytes.
    QByteArray method = "0502";
    QByteArray auth = "0100";
    QByteArray connect = "05000001000000000000";
    int holdConnectMs = 0; // virtual ms the connect reply waits for
};

// Answers each connection with its script (the last one repeats) and keeps connect replies that must
// wait until the test has moved virtual time.
class FakeSocks {
public:
    // The list must not be empty, because last() is the fallback for later connections. The
    // callback captures this, so a FakeSocks must not be moved.
    explicit FakeSocks(QList<SocksScript> scripts)
        : _scripts(std::move(scripts)),
          _inbound([this](QTcpSocket* s, QByteArray& in, int c) { serve(s, in, c); }) {}
    int port() const { return _inbound.port(); }
    int connections() const { return _inbound.connections(); }
    QByteArray received(int connection) const { return _inbound.received(connection); }
    // The connection whose connect reply is held, or -1.
    int held() const { return _held ? _heldIndex : -1; }
    // _heldIndex outlives release(), so this still answers for the connection held last; before
    // the first hold, index -1 falls back to the last script.
    int heldMs() const { return _scripts.value(_heldIndex, _scripts.last()).holdConnectMs; }
    // Writes the held reply at once, so that it waits in the probe's queue before the loop turns.
    void release() {
        // The QPointer turns null when the socket has been deleted, so a reply for a connection
        // that is gone is dropped.
        if (_held) {
            _held->write(QByteArray::fromHex(_scripts.value(_heldIndex, _scripts.last()).connect));
            _held->flush();
        }
        _held.clear();
    }

private:
    // Keeps no step counter: the length of everything received so far tells which step the client
    // has reached. With user "tn" and password "pa55" the replies are due at 3, 12 and 22 bytes.
    void serve(QTcpSocket* socket, const QByteArray& in, int index) {
        const SocksScript script = _scripts.value(index, _scripts.last());
        // Byte 4 is the length of the user name, after the three-byte greeting and the version
        // byte. For "tn" this is 3 + 2 + 2 + 1 = 8, just past the byte that holds the password
        // length.
        const qsizetype authEnd = in.size() > 4 ? 3 + 2 + quint8(in[4]) + 1 : -1;
        // For "pa55" that length byte is 4, so the credentials end at 8 + 4 = 12. The size test
        // keeps the length byte from being read before it has arrived; until then the result stays
        // -1.
        const qsizetype passwordEnd =
            authEnd > 0 && in.size() >= authEnd ? authEnd + quint8(in[authEnd - 1]) : -1;
        auto reply = [&](const QByteArray& hex) { socket->write(QByteArray::fromHex(hex)); };
        // Sizes are compared for equality, so a step that arrives in one read together with the
        // next one gets no reply of its own. The probe has to wait for each answer.
        if (in.size() == 3 && !script.method.isEmpty())
            reply(script.method);
        else if (passwordEnd > 0 && in.size() == passwordEnd && !script.auth.isEmpty())
            reply(script.auth);
        else if (passwordEnd > 0 && in.size() == passwordEnd + 10 && !script.connect.isEmpty()) {
            if (script.holdConnectMs > 0) {
                // There is room for one held reply: a second one would replace it, so a test
                // releases the first before the next try gets this far.
                _held = socket;
                _heldIndex = index;
            } else {
                reply(script.connect);
            }
        }
    }

    // Declared before _inbound, so the scripts exist before the server starts to listen and
    // outlive it on destruction.
    QList<SocksScript> _scripts;
    FakeInbound _inbound;
    QPointer<QTcpSocket> _held;
    int _heldIndex = -1;
};

// An HTTP proxy that answers the first header block with head (then closes, when asked) and whatever
// follows it with later.
FakeInbound connectAnswering(const QByteArray& head, bool closeAfter = false, const QByteArray& later = {}) {
    // The arguments are captured by value because callers pass temporaries. The server is built
    // directly in the caller's variable, which its own captured this depends on.
    return FakeInbound([head, closeAfter, later](QTcpSocket* socket, QByteArray& in, int) {
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        // Input accumulates, so once the header block is complete, further reads such as a TLS
        // hello end up here and head is not sent again.
        if (in.size() > end + 4) {
            socket->write(later);
            return;
        }
        socket->write(head);
        // disconnectFromHost() first sends what is still waiting to be written, so the client gets
        // the whole head before the end of the stream.
        if (closeAfter)
            socket->disconnectFromHost();
    });
}

// The time a probe yielded, 0 when absent.
int msOf(const std::optional<int>& ms) {
    // Absent and 0 look alike after this, so a test of success has to ask for an exact time or for
    // more than 0.
    return ms.value_or(0);
}

} // namespace

// Sockets here are real loopback connections and need real event-loop time, while limits and
// measured times come from VirtualTime where a test passes it. Such tests first wait with qWaitFor
// until the fake server has reached a known step, and then move virtual time. Mixing up the two
// would let a limit pass before the request has even arrived.
class CoreProbesTest : public QObject {
    Q_OBJECT

private slots:
    void isStatusReadsOnlyAnHttp1StatusLine_data() {
        QTest::addColumn<QString>("head");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("expected");
        QTest::newRow("204 with reason") << "HTTP/1.1 204 No Content" << 204 << true;
        QTest::newRow("HTTP/1.0") << "HTTP/1.0 204" << 204 << true;
        QTest::newRow("with headers") << "HTTP/1.1 200 Connection established\r\nVia: core" << 200 << true;
        QTest::newRow("other code") << "HTTP/1.1 200 OK" << 204 << false;
        QTest::newRow("HTTP/2") << "HTTP/2 204" << 204 << false;
        QTest::newRow("prefixed protocol") << "XHTTP/1.1 204" << 204 << false;
        QTest::newRow("lower case") << "http/1.1 204" << 204 << false;
        // The code has to match as a whole token; comparing just its first three characters would
        // take 2040 for 204.
        QTest::newRow("code prefix") << "HTTP/1.1 2040" << 204 << false;
        QTest::newRow("single token") << "HTTP/1.1" << 204 << false;
        QTest::newRow("empty") << "" << 204 << false;
        // The head is judged by its first line alone, so a status line further down does not
        // count.
        QTest::newRow("status on a later line") << "X-Note: 1\r\nHTTP/1.1 204" << 204 << false;
    }
    void isStatusReadsOnlyAnHttp1StatusLine() {
        QFETCH(QString, head);
        QFETCH(int, code);
        QFETCH(bool, expected);
        QCOMPARE(isStatus(head, code), expected);
    }

    void headReaderSplitsBlocksAndFailsAtTheEnd() {
        FakeInbound peer([](QTcpSocket* socket, QByteArray& in, int) {
            if (in != "go")
                return;
            // A block in two pieces, a second block in the same write as the end of the stream.
            socket->write("HTTP/1.1 200 OK\r\nA: ");
            // Sends the first piece on its own. With the pause that follows, the reader has to
            // keep an unfinished block and go on waiting.
            socket->flush();
            QTimer::singleShot(20, socket, [socket] {
                // One write completes the first block, holds the whole second one and starts a
                // third that is never completed.
                socket->write("b\r\n\r\nHTTP/1.1 204\r\n\r\ntail");
                socket->disconnectFromHost();
            });
        });
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(peer.port()));
        QVERIFY(socket.waitForConnected(5000));
        HeadReader reader(&socket);
        socket.write("go");
        // The block comes back without the blank line that ends it.
        QCOMPARE(awaitTask(reader.next()), QStringLiteral("HTTP/1.1 200 OK\r\nA: b"));
        // This block arrived along with the end of the first, so the reader has to keep what is
        // left over between calls.
        QCOMPARE(awaitTask(reader.next()), QStringLiteral("HTTP/1.1 204"));
        // "tail" never ends its block: the end of the stream fails this read and every later one.
        for (int i = 0; i < 2; ++i) {
            try {
                awaitTask(reader.next());
                QFAIL("a read past the end of the stream succeeded");
            } catch (const SocketReadError& e) {
                QCOMPARE(QString::fromStdString(e.what()), QStringLiteral("closed"));
            }
        }
    }

    void byteReaderTakesExactCountsAndKeepsTheRest() {
        FakeInbound peer([](QTcpSocket* socket, QByteArray& in, int) {
            if (in == "go") {
                socket->write("\x05");
                socket->flush();
                // take(2) needs one byte from this write, so 01 is left over in the reader for the
                // steps below.
                QTimer::singleShot(20, socket, [socket] { socket->write("\x02\x01"); });
            } else if (in == "gomore") {
                // The length is given because the first byte is zero and would otherwise end the
                // string.
                socket->write(QByteArray("\x00\x07", 2));
            }
        });
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(peer.port()));
        QVERIFY(socket.waitForConnected(5000));
        ByteReader reader(&socket);
        socket.write("go");
        QCOMPARE(awaitTask(reader.take(2)), QByteArray("\x05\x02"));
        // Detached, the reader leaves new bytes in the socket; resumed, it takes them after its own.
        reader.detach();
        socket.write("more");
        // Both bytes staying in the socket shows that the detached reader did not take them.
        QVERIFY(QTest::qWaitFor([&] { return socket.bytesAvailable() == 2; }, 5000));
        reader.resume();
        // resume() itself empties the socket, without another turn of the event loop.
        QCOMPARE(socket.bytesAvailable(), 0);
        // The byte left from the first exchange comes before those taken on resuming, so the
        // stream keeps its order.
        QCOMPARE(awaitTask(reader.take(1)), QByteArray("\x01"));
        QCOMPARE(awaitTask(reader.take(2)), QByteArray("\x00\x07", 2));
        // No input is left, so this read stays pending until fail() ends it.
        auto pending = capture(reader.take(1));
        QVERIFY(!pending->done);
        reader.fail(QStringLiteral("time limit"));
        // Checked with no event-loop turn in between: fail() has to wake the waiting read before
        // it returns.
        QVERIFY(pending->done && pending->error);
        try {
            std::rethrow_exception(pending->error);
        } catch (const SocketReadError& e) {
            QCOMPARE(QString::fromStdString(e.what()), QStringLiteral("time limit"));
        }
    }

    void socksTrySendsTheExactExchange() {
        FakeSocks socks({SocksScript{}});
        const std::optional<int> ms = awaitTask(socksConnectOnce("203.0.113.7", kPassword, socks.port()));
        // Even an immediate loopback reply has to count as at least 1 ms, since the tests read 0
        // as no result.
        QVERIFY(ms && *ms >= 1);
        QCOMPARE(socks.received(0).toHex(), QByteArray("050102"     // greeting: user name and password only
                                                       "0102746e"   // version 1, "tn"
                                                       "0470613535" // the password
                                                       "05010001cb00710701bb")); // CONNECT 203.0.113.7:443
    }

    // Each row spoils one step and leaves those before it correct. Where the try should end
    // earlier, the connect reply is a mere placeholder.
    void socksTryRefusesEveryWrongReply_data() {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<QByteArray>("auth");
        QTest::addColumn<QByteArray>("connect");
        // A server that asks for no credentials is refused too: the probe insists on method 2.
        QTest::newRow("no authentication offered")
            << QByteArray("0500") << QByteArray("0100") << QByteArray("0500");
        QTest::newRow("no acceptable method")
            << QByteArray("05ff") << QByteArray("0100") << QByteArray("0500");
        QTest::newRow("wrong version") << QByteArray("0402") << QByteArray("0100") << QByteArray("0500");
        QTest::newRow("credentials refused")
            << QByteArray("0502") << QByteArray("0101") << QByteArray("0500");
        // Four bytes with result 5 have to be enough: the rest of a normal ten-byte reply never
        // comes, and the try must not wait for it.
        QTest::newRow("connection refused")
            << QByteArray("0502") << QByteArray("0100") << QByteArray("05050001");
        QTest::newRow("reply of another version")
            << QByteArray("0502") << QByteArray("0100") << QByteArray("04000001");
    }
    void socksTryRefusesEveryWrongReply() {
        QFETCH(QByteArray, method);
        QFETCH(QByteArray, auth);
        QFETCH(QByteArray, connect);
        VirtualTime time;
        FakeSocks socks({SocksScript{method, auth, connect}});
        auto result = capture(socksConnectOnce("203.0.113.7", kPassword, socks.port(), time, time));
        // Virtual time stands still: only the reply can end the try.
        QVERIFY(QTest::qWaitFor([&] { return result->done; }, 5000));
        // A refusal is an ordinary result without a value, not an exception.
        QVERIFY(!result->error);
        QCOMPARE(msOf(*result->value), 0);
    }

    void socksTryEndsAtItsLimitAndDropsTheLateReply() {
        VirtualTime time;
        SocksScript slow;
        // Any positive number makes the fake hold its reply. The test does not advance this far,
        // since the limit comes first.
        slow.holdConnectMs = 5000;
        FakeSocks socks({slow});
        auto result = capture(socksConnectOnce("203.0.113.7", kPassword, socks.port(), time, time));
        // held() is 0 once connection 0 has sent its CONNECT, so the try is known to be waiting
        // for the last reply before time moves.
        QVERIFY(QTest::qWaitFor([&] { return socks.held() == 0; }, 5000));
        // 999 ms and then 1 ms more pin the limit to exactly 1000 ms after the start.
        time.advance(999ms);
        QVERIFY(!result->done);
        time.advance(1ms);
        QVERIFY(result->done);
        QCOMPARE(msOf(*result->value), 0);
        // The reply after the limit finds the probe's socket closed, not freed.
        socks.release();
        // Real time, so that the late bytes can cross the loopback connection and reach whatever
        // is left of the probe.
        QTest::qWait(50);
        time.settle();
    }

    // The thread held past the limit while the connect reply waits in its queue: the try still counts.
    void socksTrySeesAReplyAfterAHeldThread() {
        VirtualTime time;
        SocksScript slow;
        slow.holdConnectMs = 5000;
        FakeSocks socks({slow});
        auto result = capture(socksConnectOnce("203.0.113.7", kPassword, socks.port(), time, time));
        QVERIFY(QTest::qWaitFor([&] { return socks.held() == 0; }, 5000));
        // The reply has to be written before time moves 1700 ms, past the 1000 ms limit; released
        // afterwards, it would simply be a late reply as in the test above.
        socks.release();
        time.hold(1700ms);
        QVERIFY(QTest::qWaitFor([&] { return result->done; }, 5000));
        // No exact figure is asked for; what matters is that the try yields a time at all.
        QVERIFY(msOf(*result->value) > 0);
    }

    void socksIgnoresAnythingButADottedIpv4Address_data() {
        QTest::addColumn<QString>("address");
        QTest::newRow("blank after") << "203.0.113.1 ";
        QTest::newRow("host name") << "host.name";
        QTest::newRow("octet above 255") << "1.2.3.256";
        QTest::newRow("three parts") << "1.2.3";
        QTest::newRow("five parts") << "1.2.3.4.5";
        // A number parser that accepts a sign would read this part as 3, so the check has to look
        // at the digits themselves.
        QTest::newRow("signed part") << "1.2.+3.4";
        QTest::newRow("empty part") << "1..3.4";
        QTest::newRow("IPv6") << "::1";
    }
    void socksIgnoresAnythingButADottedIpv4Address() {
        QFETCH(QString, address);
        FakeSocks socks({SocksScript{}});
        QCOMPARE(msOf(awaitTask(measureNodeViaSocks(address, kPassword, socks.port()))), 0);
        // Gives a connection made by mistake time to show up; without the wait the count below
        // could be read too early.
        QTest::qWait(20);
        QCOMPARE(socks.connections(), 0);
    }

    void nodeHandshakeReportsTheBetterOfTwoTries_data() {
        QTest::addColumn<int>("firstMs"); // virtual ms before the connect reply
        QTest::addColumn<bool>("firstOk");
        QTest::addColumn<int>("secondMs");
        QTest::addColumn<bool>("secondOk");
        QTest::addColumn<int>("expected"); // 0: absent
        // Tries of 80 and 30 ms yield 30. A refused try is left out of the comparison, however
        // fast it was: 25 ms accepted against 5 ms refused yields 25.
        QTest::newRow("second faster") << 80 << true << 30 << true << 30;
        QTest::newRow("first faster") << 20 << true << 70 << true << 20;
        QTest::newRow("first refused") << 10 << false << 40 << true << 40;
        QTest::newRow("second refused") << 25 << true << 5 << false << 25;
        QTest::newRow("both refused") << 25 << false << 5 << false << 0;
    }
    void nodeHandshakeReportsTheBetterOfTwoTries() {
        QFETCH(int, firstMs);
        QFETCH(bool, firstOk);
        QFETCH(int, secondMs);
        QFETCH(bool, secondOk);
        QFETCH(int, expected);
        // The two connect replies differ in their second byte alone: 00 is success, 05 a refused
        // connection.
        auto script = [](int ms, bool ok) {
            SocksScript s;
            s.holdConnectMs = ms;
            s.connect = ok ? "05000001000000000000" : "05050001000000000000";
            return s;
        };
        VirtualTime time;
        FakeSocks socks({script(firstMs, firstOk), script(secondMs, secondOk)});
        auto result = capture(measureNodeViaSocks("203.0.113.7", kPassword, socks.port(), time, time));
        // The tries run one after the other, so the loop waits for each connection to be held
        // before it answers.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QVERIFY(QTest::qWaitFor([&] { return socks.held() == attempt; }, 5000));
            // Time moves before the reply is written, so the measured duration is exactly the
            // scripted one. A script of 0 ms would not be held, and the wait above would run out.
            time.advance(Millis(socks.heldMs()));
            socks.release();
        }
        QVERIFY(QTest::qWaitFor([&] { return result->done; }, 5000));
        QCOMPARE(msOf(*result->value), expected);
    }

    void tunnelDelaySendsTheConnectRequest() {
        // The 407 ends the probe at once; the subject here is the request that was sent before it.
        FakeInbound proxy = connectAnswering("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n");
        QCOMPARE(msOf(awaitTask(measureTunnelDelay(QStringLiteral("pw"), proxy.port()))), 0);
        // The last header is Basic authentication: the base64 text is "tn:pw", the same user name
        // as in the SOCKS exchange.
        QCOMPARE(proxy.received(0), QByteArray("CONNECT captive.tavrin.test:443 HTTP/1.1\r\n"
                                               "Host: captive.tavrin.test:443\r\n"
                                               "Proxy-Authorization: Basic dG46cHc=\r\n\r\n"));
    }

    void tunnelDelayFailsWithoutATunnel_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("closeAfter");
        QTest::addColumn<QByteArray>("later"); // the answer to the client's TLS hello
        const QByteArray none;
        QTest::newRow("wrong password")
            << QByteArray("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n") << false << none;
        QTest::newRow("no route") << QByteArray("HTTP/1.1 502 Bad Gateway\r\n\r\n") << true << none;
        // The code is right but the protocol is not, so the status alone must not open the tunnel.
        QTest::newRow("200 of another protocol") << QByteArray("HTTP/2 200\r\n\r\n") << false << none;
        QTest::newRow("closed before a whole head")
            << QByteArray("HTTP/1.1 200 Connection established\r\n") << true << none;
        // The connection stays open and no blank line ever comes, so the probe has to give up on
        // the size of the head to fail before its time limit.
        QTest::newRow("head that never ends")
            << QByteArray("HTTP/1.1 200 OK\r\n" + QByteArray(70000, 'x')) << false << none;
        // The 200 makes the client begin TLS, and its hello is then answered with plain HTTP,
        // which breaks the handshake.
        QTest::newRow("tunnel that speaks no TLS") << QByteArray("HTTP/1.1 200 OK\r\n\r\n") << false
                                                   << QByteArray("HTTP/1.1 400 Bad Request\r\n\r\n");
    }
    void tunnelDelayFailsWithoutATunnel() {
        QFETCH(QByteArray, answer);
        QFETCH(bool, closeAfter);
        QFETCH(QByteArray, later);
        FakeInbound proxy = connectAnswering(answer, closeAfter, later);
        // Each fails on its answer, well before the limit.
        QCOMPARE(msOf(awaitTask(measureTunnelDelay(kPassword, proxy.port()), 3s)), 0);
    }

    void tunnelDelayEndsAtItsLimitAndDropsTheLateReply() {
        VirtualTime time;
        QPointer<QTcpSocket> client;
        // The handler answers nothing and just remembers the socket once the request has arrived.
        // The QPointer notices if that socket is deleted after the probe hangs up.
        FakeInbound proxy([&client](QTcpSocket* socket, QByteArray&, int) { client = socket; });
        auto result = capture(measureTunnelDelay(kPassword, proxy.port(), time, time));
        QVERIFY(QTest::qWaitFor([&] { return !client.isNull(); }, 5000));
        // Together with the next step this sets the limit at exactly 6000 ms.
        time.advance(5999ms);
        QVERIFY(!result->done);
        time.advance(1ms);
        QVERIFY(result->done);
        QCOMPARE(msOf(*result->value), 0);
        if (client)
            client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        QTest::qWait(50);
        time.settle();
    }

    void probesWithoutAListenerFail() {
        quint16 closed;
        {
            // Listening briefly yields a port number the system considered free; the server closes
            // at the end of the block, so the probes find no listener there.
            QTcpServer server;
            QVERIFY(server.listen(QHostAddress::LocalHost));
            closed = server.serverPort();
        }
        QCOMPARE(msOf(awaitTask(measureTunnelDelay(kPassword, closed))), 0);
        QCOMPARE(msOf(awaitTask(socksConnectOnce("203.0.113.7", kPassword, closed))), 0);
        QCOMPARE(msOf(awaitTask(socksConnectOnce("203.0.113.7", kPassword, 0))), 0);
    }
};

QTEST_GUILESS_MAIN(CoreProbesTest)
#include "test_core_probes.moc"
