// The HTTP-upgrade front of a real-core VLESS node: it takes only the upgrade the core's own server
// takes (refusing the rest with the core's statuses), and once it has answered 101 it hands on every
// byte, those that came in the same write as the request head too, on every connection of many.

#include "support/echo_server.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTest>

#include <memory>

using namespace tavrin::testing;

namespace {

const QString kNode = plan::node(60);
const QByteArray kName = "n60.nodes.tavrin.test";

QByteArray upgradeHead(const QByteArray& path = "/up", const QByteArray& extra = QByteArray(),
                       const QByteArray& method = "GET", const QByteArray& host = kName) {
    return method + ' ' + path + " HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n" + extra + "\r\n";
}

// A TLS connection to the front, with the head (and whatever follows it) in one write.
std::unique_ptr<QSslSocket> sent(const QByteArray& bytes) {
    auto socket = std::make_unique<QSslSocket>();
    socket->connectToHostEncrypted(kNode, 443, QString::fromLatin1(kName));
    if (!socket->waitForEncrypted(10000))
        return nullptr;
    socket->write(bytes);
    if (!socket->waitForBytesWritten(10000))
        return nullptr;
    return socket;
}

// Reads until the stream holds count bytes or ends; only a hang is caught.
QByteArray readAtLeast(QSslSocket& socket, qsizetype count) {
    QByteArray got;
    while (got.size() < count && (socket.bytesAvailable() > 0 || socket.waitForReadyRead(10000)))
        got += socket.readAll();
    return got;
}

} // namespace

class UpgradeFrontTest : public QObject {
    Q_OBJECT
    std::unique_ptr<EchoServer> _core;
    QProcess _front;

private slots:
    void initTestCase() {
        TAVRIN_REQUIRE_TEST_INTERNET();
        {
            InternetSide there;
            _core = std::make_unique<EchoServer>(QHostAddress(kNode), 10443);
        }
        QVERIFY(waitForListener(kNode, 10443));
        _front.setProcessChannelMode(QProcess::MergedChannels);
        startOnInternetSide(_front, qEnvironmentVariable("TAVRIN_UPGRADE_FRONT"),
                            {QStringLiteral("--listen"), kNode + QStringLiteral(":443"),
                             QStringLiteral("--to"), kNode + QStringLiteral(":10443"),
                             QStringLiteral("--path"), QStringLiteral("/up"), QStringLiteral("--host"),
                             QString::fromLatin1(kName)});
        QVERIFY(QTest::qWaitFor(
            [&] { return _front.canReadLine() || _front.state() == QProcess::NotRunning; }, 10000));
        QVERIFY2(_front.readLine().startsWith("upgrade_front ready"), qPrintable(_front.readAll()));
    }
    void cleanupTestCase() {
        _front.terminate();
        _front.waitForFinished(5000);
        _core.reset();
    }

    void takesOnlyTheUpgrade_data() {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("status");
        QTest::newRow("the upgrade") << upgradeHead() << QByteArray("HTTP/1.1 101 ");
        QTest::newRow("another path") << upgradeHead("/ws") << QByteArray("HTTP/1.1 404 ");
        QTest::newRow("another host")
            << upgradeHead("/up", {}, "GET", "elsewhere.test") << QByteArray("HTTP/1.1 400 ");
        QTest::newRow("not GET") << upgradeHead("/up", {}, "POST") << QByteArray("HTTP/1.1 404 ");
        QTest::newRow("a WebSocket key")
            << upgradeHead("/up", "Sec-WebSocket-Key: a2V5a2V5a2V5a2V5a2V5aw==\r\n")
            << QByteArray("HTTP/1.1 404 ");
        QTest::newRow("no upgrade") << QByteArray("GET /up HTTP/1.1\r\nHost: " + kName + "\r\n\r\n")
                                    << QByteArray("HTTP/1.1 404 ");
    }
    void takesOnlyTheUpgrade() {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, status);
        auto socket = sent(head);
        QVERIFY(socket);
        QVERIFY2(readAtLeast(*socket, status.size()).startsWith(status), head.constData());
    }

    // The byte a server that answers before it takes the connection over would lose is the first of
    // the client's first write; every connection here writes its first bytes with the head.
    void relaysEveryByteOfEveryConnection() {
        const QByteArray answer =
            "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: websocket\r\n\r\n";
        std::vector<std::pair<std::unique_ptr<QSslSocket>, QByteArray>> connections;
        for (int i = 0; i < 100; ++i) {
            QByteArray payload(64, Qt::Uninitialized);
            for (char& byte : payload)
                byte = char(QRandomGenerator::global()->bounded(256));
            payload[0] = char(0); // a VLESS request starts with its version byte
            connections.emplace_back(sent(upgradeHead() + payload), payload);
            QVERIFY(connections.back().first);
        }
        for (auto& [socket, payload] : connections)
            QCOMPARE(readAtLeast(*socket, answer.size() + payload.size()), answer + payload);
    }
};

QTEST_GUILESS_MAIN(UpgradeFrontTest)
#include "test_upgrade_front.moc"
