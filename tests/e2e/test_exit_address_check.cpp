// The exit-address check against the trace service with the real limits, directly and through a local
// HTTP proxy (CONNECT) that leaves from a node's address, and the exit-address wait on top of it.

#include "runtime/exit_address_check.h"
#include "runtime/exit_address_wait.h"
#include "support/capture.h"
#include "support/test_internet.h"
#include "trace_server.h"

#include <QElapsedTimer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace tavrin::trace;
using namespace std::chrono_literals;

namespace {

const QHostAddress kTraceAddress{QString(plan::kTrace)};
const QHostAddress kNodeExit{plan::node(5)};

// An HTTP proxy that only tunnels: CONNECT host:port, the outgoing connection bound to exit, as the
// tunnel core's mixed inbound would carry it through a node. refuse answers 403 instead.
class TinyConnectProxy {
public:
    explicit TinyConnectProxy(QHostAddress exit, bool refuse = false)
        : _exit(std::move(exit)), _refuse(refuse) {
        QObject::connect(&_server, &QTcpServer::newConnection, &_server, [this] {
            while (QTcpSocket* client = _server.nextPendingConnection())
                serve(client);
        });
        listening = _server.listen(QHostAddress::LocalHost, 20808);
    }
    bool listening = false;
    int tunnels = 0;

private:
    void serve(QTcpSocket* client) {
        QObject::connect(client, &QAbstractSocket::disconnected, client, &QObject::deleteLater);
        auto head = std::make_shared<QByteArray>();
        QObject::connect(client, &QIODevice::readyRead, client, [this, client, head] {
            if (client->property("tunnel").toBool())
                return;
            *head += client->readAll();
            if (!head->contains("\r\n\r\n"))
                return;
            const QList<QByteArray> request = head->left(head->indexOf("\r\n")).split(' ');
            if (_refuse || request.value(0) != "CONNECT") {
                client->write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                client->disconnectFromHost();
                return;
            }
            const QByteArray target = request.value(1);
            const qsizetype colon = target.lastIndexOf(':');
            auto* upstream = new QTcpSocket(client);
            {
                InternetSide there; // it leaves from a node's exit
                upstream->bind(_exit, 0);
            }
            client->setProperty("tunnel", true);
            QObject::connect(upstream, &QAbstractSocket::connected, client, [this, client] {
                ++tunnels;
                client->write("HTTP/1.1 200 Connection established\r\n\r\n");
            });
            QObject::connect(upstream, &QIODevice::readyRead, client,
                             [client, upstream] { client->write(upstream->readAll()); });
            QObject::connect(client, &QIODevice::readyRead, upstream,
                             [client, upstream] { upstream->write(client->readAll()); });
            QObject::connect(upstream, &QAbstractSocket::disconnected, client,
                             [client] { client->disconnectFromHost(); });
            QObject::connect(client, &QAbstractSocket::disconnected, upstream,
                             [upstream] { upstream->abort(); });
            upstream->connectToHost(QString::fromUtf8(target.left(colon)), target.mid(colon + 1).toUShort());
        });
    }

    QTcpServer _server;
    QHostAddress _exit;
    bool _refuse;
};

template <typename T> T run(QCoro::Task<T> task, int limitMs = 20000) {
    auto captured = capture(std::move(task));
    if (!QTest::qWaitFor([&] { return captured->done; }, limitMs))
        qFatal("task did not finish");
    if (captured->error)
        std::rethrow_exception(captured->error);
    return std::move(*captured->value);
}

} // namespace

class ExitAddressCheckTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        _lines.clear();
        _server = std::make_unique<TraceServer>();
        QString error;
        InternetSide there;
        QVERIFY2(_server->listen(kTraceAddress, 443, serverTls(QStringLiteral("trace")), &error),
                 qPrintable(error));
    }
    void cleanup() { _server.reset(); }

    void directAndThroughTheLocalProxy() {
        ExitAddressCheck check(systemScheduler(), log());
        QCOMPARE(check.endpoint().host, QString(plan::kTrace));
        QCOMPARE(run(check.checkExternalIp(false)).value_or(QString()), kHomeAddress.toString());

        TinyConnectProxy proxy(kNodeExit);
        QVERIFY(proxy.listening);
        QCOMPARE(run(check.checkExternalIp(true)).value_or(QString()), kNodeExit.toString());
        QCOMPARE(proxy.tunnels, 1);
        QCOMPARE(_lines, QStringList());
    }

    // How each ended is in its log line: a timeout logs TimeoutException and the size cap HttpException,
    // so a row that ends before a limit cannot have waited for one. What the clock adds is that a limit
    // never ends an exchange early; how late a loaded machine's timer fires tells nothing.
    void answersWithoutAnAddress_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("logged"); // "" when the answer is simply empty
        QTest::addColumn<int>("minMs");
        QTest::newRow("no ip line") << QByteArray(R"({"answer":"no_ip"})") << "" << 0;
        QTest::newRow("status 500") << QByteArray(R"({"answer":"status","status":500})") << "" << 0;
        QTest::newRow("dropped") << QByteArray(R"({"answer":"drop"})") << "SocketException" << 0;
        QTest::newRow("too slow") << QByteArray(R"({"answer":"ip","delay_ms":2500})") << "TimeoutException"
                                  << 1400;
        QTest::newRow("silent") << QByteArray(R"({"answer":"silent"})") << "TimeoutException" << 1400;
        // The body limit: a stalled body ends with the answer limit, an endless one at the size cap.
        QTest::newRow("stalled body")
            << QByteArray(R"({"answer":"stall_body"})") << "TimeoutException" << 1400;
        QTest::newRow("endless body") << QByteArray(R"({"answer":"endless"})") << "HttpException" << 0;
    }
    void answersWithoutAnAddress() {
        QFETCH(QByteArray, script);
        QFETCH(QString, logged);
        QFETCH(int, minMs);
        for (const bool useProxy : {false, true}) {
            _lines.clear();
            TinyConnectProxy proxy(kNodeExit);
            QString error;
            auto steps = parseScript("{\"steps\":[" + script + "]}", &error);
            QVERIFY2(steps, qPrintable(error));
            _server->setScript(std::move(*steps));
            ExitAddressCheck check(systemScheduler(), log());
            QElapsedTimer timer;
            timer.start();
            QCOMPARE(run(check.checkExternalIp(useProxy)), std::optional<QString>());
            QVERIFY2(timer.elapsed() >= minMs, qPrintable(QString::number(timer.elapsed())));
            const QStringList expected = logged.isEmpty()
                                             ? QStringList()
                                             : QStringList{QStringLiteral("ext_ip_error use_proxy=%1 err=%2")
                                                               .arg(useProxy ? "true" : "false", logged)};
            QCOMPARE(_lines, expected);
        }
    }

    void refusedConnectionsAndTunnelsAndUntrustedCertificates() {
        ExitAddressCheck check(systemScheduler(), log());
        // Nothing listens on the proxy port.
        QCOMPARE(run(check.checkExternalIp(true)), std::optional<QString>());
        {
            TinyConnectProxy refusing(kNodeExit, true);
            QCOMPARE(run(check.checkExternalIp(true)), std::optional<QString>());
        }
        _server.reset();
        TraceServer impostor; // a trace address whose certificate no trusted CA signed
        QString error;
        {
            InternetSide there;
            QVERIFY(impostor.listen(kTraceAddress, 443, serverTls(QStringLiteral("untrusted-api")), &error));
        }
        QCOMPARE(run(check.checkExternalIp(false)), std::optional<QString>());
        QCOMPARE(impostor.requests().size(), 0);
        QCOMPARE(_lines, QStringList({"ext_ip_error use_proxy=true err=SocketException",
                                      "ext_ip_error use_proxy=true err=HttpException",
                                      "ext_ip_error use_proxy=false err=HandshakeException"}));
    }

    void waitWithTheRealCheck() {
        TinyConnectProxy proxy(kNodeExit);
        ExitAddressCheck check(systemScheduler(), log());
        const QStringList allowed{kNodeExit.toString()};
        auto wait = [&](Millis budget) {
            return waitForExpectedIp(
                systemClock(), systemScheduler(), budget, true,
                {[] { return true; }, [&](bool p) { return check.checkExternalIp(p); },
                 [&](const std::optional<QString>& a) { return a && allowed.contains(*a); }, log()});
        };

        // Allowed after three empty answers: 0.4 s, then 0.45 s before each further probe.
        QString error;
        _server->setScript(*parseScript(R"({"steps":[{"answer":"no_ip","times":3}]})", &error));
        QElapsedTimer timer;
        timer.start();
        ExitWaitResult result = run(wait(6s));
        QCOMPARE(result.address.value_or(QString()), kNodeExit.toString());
        // The pauses alone take 1.75 s; a loaded machine (sanitisers, parallel tests) adds to the checks.
        QVERIFY2(timer.elapsed() >= 1750 && timer.elapsed() < 10000,
                 qPrintable(QString::number(timer.elapsed())));
        QVERIFY(_lines.size() >= 4);
        QCOMPARE(_lines.first(), QStringLiteral("wait_ip attempt=0 use_proxy=true got=null allowed=false"));
        QVERIFY2(
            _lines.last().endsWith(QStringLiteral(" use_proxy=true got=%1 allowed=true").arg(plan::node(5))),
            qPrintable(_lines.last()));

        // A wrong exit, then silence: given up on the dead-path rule well before the 12 s budget.
        _lines.clear();
        _server->setScript(*parseScript(
            R"({"steps":[{"answer":"address","address":"203.0.113.77"},{"answer":"silent","times":0}]})",
            &error));
        result = run(wait(12s), 20000);
        QVERIFY(!result.address);
        QVERIFY(result.lastProbeEmpty);
        // The reason says which rule ended the wait: the budget's end logs budgetExhausted.
        QVERIFY2(_lines.last().startsWith(QLatin1String("wait_ip_end reason=deadPath attempts=4 ")),
                 qPrintable(_lines.last()));
        QCOMPARE(_lines.count(QStringLiteral("ext_ip_error use_proxy=true err=TimeoutException")), 3);
    }

private:
    RuntimeLogLine log() {
        return [this](const QString& line) { _lines.append(line); };
    }
    std::unique_ptr<TraceServer> _server;
    QStringList _lines;
};

QTEST_GUILESS_MAIN(ExitAddressCheckTest)
#include "test_exit_address_check.moc"
