// The trace service: the address it reports is the one the connection came from, and each scripted
// answer reaches a real HTTPS client as scripted, in-process and as the program with its control endpoint.

#include "support/test_internet.h"
#include "trace_server.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSslSocket>
#include <QTest>

#include <memory>

using namespace tavrin::testing;
using namespace tavrin::trace;

namespace {

// init() listens on this address and kTraceUrl is built from the same plan constant, so the two
// can't drift apart.
const QHostAddress kTraceAddress{QString(plan::kTrace)};

// What fetch() saw. finished is true for any reply that ended, even with an error; a
// default-constructed value, with finished false, means the wait itself gave up.
struct Fetched {
    bool finished = false;
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    int elapsedMs = 0;
};

// Waits by running the event loop, so a server object living in this thread can answer meanwhile.
// An HTTP error status still counts as a finished reply, and a reply without any HTTP answer gives
// status 0.
Fetched fetch(const QString& url, int transferTimeoutMs = 3000, const QByteArray& method = "GET",
              const QByteArray& body = {}) {
    QNetworkAccessManager manager;
    // The inner braces matter: with parentheses this line would declare a function named request.
    QNetworkRequest request{QUrl(url)};
    request.setTransferTimeout(transferTimeoutMs);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QElapsedTimer timer;
    timer.start();
    // Declared after the manager, so the reply is destroyed first. The manager is the reply's
    // parent and would otherwise delete it a second time.
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, body));
    // The outer wait is 5 s longer than the client's own limit, so that limit fires first: with
    // 800 ms the wait allows 5800 ms.
    if (!QTest::qWaitFor([&] { return reply->isFinished(); }, transferTimeoutMs + 5000))
        return {};
    return {true, reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->error(),
            reply->readAll(), int(timer.elapsed())};
}

QByteArray ipLine(const QByteArray& body) {
    for (const QByteArray& line : body.split('\n'))
        if (line.startsWith("ip="))
            return line.mid(3);
    return {};
}

// An address rather than a name, so no lookup is involved, but the server's leaf certificate has
// to carry the address.
const QString kTraceUrl = QStringLiteral("https://%1/cdn-cgi/trace").arg(QLatin1String(plan::kTrace));

// One request on a socket of its own (QNetworkAccessManager retries a dropped GET by itself), from
// source on the internet side when given, else from home; the raw answer, empty when the server closed
// without one.
QByteArray rawFetch(const QHostAddress& source = {}) {
    QSslSocket socket;
    if (!source.isNull()) {
        // The guard covers the bind alone: a socket belongs to the side on which it was created,
        // so the later connect still leaves from source.
        InternetSide there;
        if (!socket.bind(source, 0))
            return "bind failed";
    }
    socket.connectToHostEncrypted(QString(plan::kTrace), 443);
    // Each failed step returns its own text. An empty result is thus left to mean a connection
    // closed without an answer.
    if (!QTest::qWaitFor([&] { return socket.isEncrypted(); }, 5000))
        return "no handshake";
    // Connection: close asks the server to end the connection after its answer, and the wait below
    // takes that as the end of the answer. Content-Length is not parsed.
    socket.write(QByteArray("GET /cdn-cgi/trace HTTP/1.1\r\nHost: ") + plan::kTrace +
                 "\r\nConnection: close\r\n\r\n");
    if (!QTest::qWaitFor([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 5000))
        return "no close";
    return socket.readAll();
}

} // namespace

// Qt Test runs init() and cleanup() around each test function and each data row, so scripts and
// recorded requests do not carry over between them.
class TraceServiceTest : public QObject {
    Q_OBJECT
private slots:
    void init() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        _server = std::make_unique<TraceServer>();
        QString error;
        // Has to stay alive through listen(), since the trace address can be bound on the internet
        // side and not from home.
        InternetSide there;
        QVERIFY2(_server->listen(kTraceAddress, 443, serverTls(QStringLiteral("trace")), &error),
                 qPrintable(error));
    }
    // Frees port 443 before the next init() listens there again. It also runs after a failed test.
    void cleanup() { _server.reset(); }

    void reportsTheSourceAddressOfTheConnection() {
        const Fetched direct = fetch(kTraceUrl);
        QCOMPARE(direct.status, 200);
        QCOMPARE(ipLine(direct.body), kHomeAddress.toString().toUtf8());

        // A connection bound to a node's address, as traffic leaving through that node would be.
        const QString node = plan::node(7);
        const QByteArray answer = rawFetch(QHostAddress(node));
        QVERIFY2(answer.startsWith("HTTP/1.1 200 OK\r\n"), answer.constData());
        // The offset of 4 skips the blank line "\r\n\r\n" itself, so ipLine() sees the body and no
        // headers.
        QCOMPARE(ipLine(answer.mid(answer.indexOf("\r\n\r\n") + 4)), node.toLatin1());

        // Checked before the /other request below, so the log holds just the two trace requests in
        // order of arrival: home first, then the node.
        QCOMPARE(_server->requests().size(), 2);
        QCOMPARE(_server->requests().at(1).peer, node);
        QCOMPARE(fetch(QStringLiteral("https://%1/other").arg(QLatin1String(plan::kTrace))).status, 404);
    }

    // Each request uses up one turn of the script. The steps give 1 + 1 + 2 + 1 + 1 + 1 = 7 turns,
    // and the requests below must follow the same order; the eighth finds the script finished.
    void scriptedAnswersArriveInOrder() {
        QString error;
        auto steps = parseScript(R"({"steps":[
            {"answer":"no_ip"},
            {"answer":"status","status":500},
            {"answer":"address","address":"203.0.113.77","times":2},
            {"answer":"drop"},
            {"answer":"ip","delay_ms":600},
            {"answer":"silent"}
        ]})",
                                 &error);
        QVERIFY2(steps, qPrintable(error));
        _server->setScript(std::move(*steps));

        const Fetched noIp = fetch(kTraceUrl);
        QCOMPARE(noIp.status, 200);
        // The rest of the body is there, so the missing ip line is the scripted omission and not
        // an empty answer.
        QVERIFY(noIp.body.contains("visit_scheme=https"));
        QVERIFY(ipLine(noIp.body).isEmpty());

        const Fetched failed = fetch(kTraceUrl);
        QCOMPARE(failed.status, 500);

        for (int i = 0; i < 2; ++i)
            QCOMPARE(ipLine(fetch(kTraceUrl).body), QByteArray("203.0.113.77"));

        // With fetch() a resent GET would use up the delayed "ip" step and shift all later answers
        // by one.
        QCOMPARE(rawFetch(), QByteArray());

        const Fetched slow = fetch(kTraceUrl);
        QCOMPARE(slow.status, 200);
        // 50 ms below the scripted 600 ms, which leaves room for timer granularity.
        QVERIFY2(slow.elapsedMs >= 550, qPrintable(QString::number(slow.elapsedMs)));

        const Fetched silent = fetch(kTraceUrl, 800);
        QVERIFY(silent.finished);
        QCOMPARE(silent.error, QNetworkReply::OperationCanceledError); // the client's own time limit

        // The script is used up: the real address again.
        QCOMPARE(ipLine(fetch(kTraceUrl).body), kHomeAddress.toString().toUtf8());
    }

    void allowedAfterNAndStepsThatRepeat() {
        QString error;
        auto steps = parseScript(R"({"steps":[{"answer":"no_ip","times":3}]})", &error);
        QVERIFY(steps);
        _server->setScript(std::move(*steps));
        for (int i = 0; i < 3; ++i)
            QVERIFY(ipLine(fetch(kTraceUrl).body).isEmpty());
        QCOMPARE(ipLine(fetch(kTraceUrl).body), kHomeAddress.toString().toUtf8());

        // With times 0 the step is not used up: all four requests below get 503, where a single
        // turn would let the second one through with 200.
        steps = parseScript(R"({"steps":[{"answer":"status","status":503,"times":0}]})", &error);
        QVERIFY(steps);
        _server->setScript(std::move(*steps));
        for (int i = 0; i < 4; ++i)
            QCOMPARE(fetch(kTraceUrl).status, 503);
    }

    void malformedScriptsAreRefused_data() {
        QTest::addColumn<QByteArray>("script");
        QTest::newRow("not json") << QByteArray("{");
        QTest::newRow("no steps") << QByteArray(R"({"answer":"ip"})");
        QTest::newRow("unknown answer") << QByteArray(R"({"steps":[{"answer":"teapot"}]})");
        QTest::newRow("address without address") << QByteArray(R"({"steps":[{"answer":"address"}]})");
        QTest::newRow("negative times") << QByteArray(R"({"steps":[{"times":-1}]})");
        QTest::newRow("wrong type") << QByteArray(R"({"steps":[{"delay_ms":"soon"}]})");
    }
    // A refusal has two parts: an empty result and a message that says why.
    void malformedScriptsAreRefused() {
        QFETCH(QByteArray, script);
        QString error;
        QVERIFY(!parseScript(script, &error));
        QVERIFY(!error.isEmpty());
    }

    void theProgramIsScriptedThroughItsControlEndpoint() {
        _server.reset(); // the program takes the trace address
        const QString program = qEnvironmentVariable("TAVRIN_TRACE_SERVICE");
        if (program.isEmpty())
            QSKIP("TAVRIN_TRACE_SERVICE is not set (run through ctest)");
        QProcess process;
        startOnInternetSide(process, program, {QStringLiteral("--pki"), pkiDir()});
        QVERIFY(process.waitForStarted());
        // The ready line is printed once the program can be used, so nothing connects before it.
        // Waiting for a whole line avoids parsing half of it.
        QVERIFY(QTest::qWaitFor([&] { return process.canReadLine(); }, 10000));
        const QByteArray ready = process.readLine().trimmed();
        QVERIFY2(ready.startsWith(QByteArray("trace_service ready trace=") + plan::kTrace +
                                  ":443 control=127.0.0.1:"),
                 ready.constData());
        // On the internet side's loopback.
        const quint16 port = ready.mid(ready.lastIndexOf(':') + 1).toUShort();
        const auto control = [port](const QByteArray& method, const char* path, const QByteArray& body = {}) {
            return plainRequest(Side::internet, method, QHostAddress::LocalHost, port,
                                QString::fromLatin1(path), body);
        };

        QCOMPARE(control("POST", "/script", R"({"steps":[{"answer":"no_ip"}]})").status, 204);
        // A refused script must leave the accepted one in place: the next fetch still gets the
        // no_ip answer set just before.
        QCOMPARE(control("POST", "/script", R"({"steps":7})").status, 400);
        QVERIFY(ipLine(fetch(kTraceUrl).body).isEmpty());
        QCOMPARE(ipLine(fetch(kTraceUrl).body), kHomeAddress.toString().toUtf8());
        const PlainAnswer requests = control("GET", "/requests");
        QCOMPARE(requests.status, 200);
        // Matched as raw text, so the order of the keys and the absence of spaces in the program's
        // JSON are part of the check.
        const QByteArray seen =
            "\"peer\":\"" + QByteArray(plan::kHome) + "\",\"path\":\"/cdn-cgi/trace\",\"answer\":\"no_ip\"";
        QVERIFY2(requests.body.contains(seen), requests.body.constData());
        QCOMPARE(control("POST", "/reset").status, 204);
        QCOMPARE(control("GET", "/requests").body, QByteArray(R"({"requests":[]})"));

        process.terminate();
        QVERIFY(process.waitForFinished(5000));
    }

private:
    // Null after the program test has handed the address over; resetting it again in cleanup() is
    // harmless.
    std::unique_ptr<TraceServer> _server;
};

QTEST_GUILESS_MAIN(TraceServiceTest)
#include "test_trace_service.moc"
