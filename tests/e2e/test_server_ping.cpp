// Server pings and the whitelist detection inside the test internet, against real listeners, refusing
// addresses and silent (filtered) hosts on the anchor and node addresses.

#include "engine/server_ping_service.h"
#include "engine/whitelist_mode_detector.h"
#include "support/run_until_done.h"
#include "support/test_internet.h"
#include "support/virtual_time.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>
#include <vector>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// The same three nodes, in the same order, as the detector's default control anchors; the
// silent-node test compares the order of probing with this list.
const QStringList kNodes{plan::node(1), plan::node(2), plan::node(3)};

} // namespace

// Two kinds of waiting are used here. Tests with real listeners or refusals run on real time
// through runUntilDone, while tests with silent hosts move a VirtualTime by hand, so that a limit
// of two seconds can be checked to the millisecond.
class ServerPingE2ETest : public QObject {
    Q_OBJECT
private slots:
    void init() { TAVRIN_REQUIRE_TEST_INTERNET(); }

    // waitsForLimit says whether the outcome needs the clock to move. A refusal and an unknown
    // name fail by themselves; a silent host gives no sign, so only the limit ends the attempt.
    void measureOnVirtualTime_data() {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("peer");
        QTest::addColumn<bool>("answers");
        QTest::addColumn<bool>("waitsForLimit");
        QTest::newRow("listening address") << plan::node(5) << "listening" << true << false;
        QTest::newRow("listening site by name") << "search.domestic.test"
                                                << "listening" << true << false;
        QTest::newRow("refusing address") << plan::node(5) << "refusing" << false << false;
        QTest::newRow("unknown name") << "nowhere.domestic.test"
                                      << "refusing" << false << false;
        QTest::newRow("silent address") << plan::node(5) << "silent" << false << true;
    }
    void measureOnVirtualTime() {
        QFETCH(QString, host);
        QFETCH(QString, peer);
        QFETCH(bool, answers);
        QFETCH(bool, waitsForLimit);
        // The listeners need an address, while measure gets the name, so that the name lookup is
        // part of what is tested.
        const QString address =
            host.startsWith(QLatin1String("search")) ? QString(plan::kAnchorSearch) : host;
        // Only the helper that matches peer gets the address. For "refusing" both lists are empty,
        // so nothing listens there and the connection is refused.
        TcpListeners listening(peer == QLatin1String("listening") ? QStringList{address} : QStringList{});
        SilentHosts silent(peer == QLatin1String("silent") ? QStringList{address} : QStringList{});
        QVERIFY(listening.ok() && silent.ok());

        // Four attempts of 2 s: a silent host's first failure ends the series at the first limit.
        VirtualTime time;
        auto run = capture(ServerPingService::measure(host, 443, 2s, 4, time, time));
        // The virtual clock stands still during this real wait, so a run that ends here did so
        // without its limit. A silent host must still be pending.
        QCOMPARE(QTest::qWaitFor([&] { return run->done; }, 1500), !waitsForLimit);
        if (waitsForLimit) {
            time.advance(1999ms);
            // A short real wait lets the event loop deliver an end that came too early.
            QTest::qWait(50);
            QVERIFY(!run->done);
            time.advance(1ms);
            // 1999 ms and 1 ms make up the one limit of 2 s. Had the series gone on to its other
            // attempts, it would need 8 s of virtual time and would still be pending here.
            QVERIFY(QTest::qWaitFor([&] { return run->done; }, 1000));
        }
        QCOMPARE(run->value->has_value(), answers);
    }

    void aPingIsABareConnect() {
        QTcpServer node;
        {
            // Needed only while the listening socket is created; the block ends before the ping,
            // which must come from the client's side.
            InternetSide there;
            QVERIFY(node.listen(QHostAddress(plan::node(5)), 443));
        }
        QList<QTcpSocket*> accepted;
        QByteArray received;
        connect(&node, &QTcpServer::newConnection, this, [&] {
            while (QTcpSocket* socket = node.nextPendingConnection()) {
                accepted.append(socket);
                // socket is captured by value because the loop variable is gone by the time data
                // could arrive; received is shared by all connections.
                connect(socket, &QTcpSocket::readyRead, this, [&, socket] { received += socket->readAll(); });
            }
        });
        // Called without a limit or a number of attempts, so the four connections counted below
        // also pin the default.
        const auto run = runUntilDone(ServerPingService::measure(plan::node(5), 443), 10000);
        QVERIFY(run->done);
        QVERIFY(run->value->has_value());
        // The first star reaches the captured result, the second the optional inside it, hence the
        // has_value check before.
        QVERIFY(**run->value >= 0 && **run->value < 2000);
        // The client can be finished before the server has taken the last connection from its
        // queue, so the count is retried.
        QTRY_COMPARE(accepted.size(), 4);
        // Each connection is dropped by the client without a byte sent.
        for (QTcpSocket* socket : accepted)
            QTRY_COMPARE(socket->state(), QAbstractSocket::UnconnectedState);
        QVERIFY(received.isEmpty());
    }

    // The detector is built without arguments. These values carry the detection rows below: with
    // four sites and a ratio of 0.5, two answering sites are enough.
    void defaultsComeFromTheBuild() {
        const WhitelistModeDetector detector;
        QStringList white;
        for (const WhitelistAnchor& anchor : detector.whiteAnchors())
            white << anchor.toString();
        QStringList control;
        for (const WhitelistAnchor& anchor : detector.controlAnchors())
            control << anchor.toString();
        QCOMPARE(white, QStringList({"search.domestic.test:443", "social.domestic.test:443",
                                     "gov.domestic.test:443", "mail.domestic.test:443"}));
        QCOMPARE(control,
                 QStringList({plan::node(1) + ":443", plan::node(2) + ":443", plan::node(3) + ":443"}));
        QCOMPARE(detector.timeout(), 2000ms);
        QCOMPARE(detector.whitelistRatio(), 0.5);
    }

    // Without a node, 2 of 4 sites is 0.5 and reaches the ratio, so the state is whitelist; 1 of 4
    // is 0.25 and stays unknown; none at all is offline. One answering node of three is enough for
    // open.
    void detection_data() {
        QTest::addColumn<QStringList>("listening");
        QTest::addColumn<QString>("result");
        QTest::newRow("two sites, no node")
            << QStringList{plan::kAnchorSearch, plan::kAnchorSocial}
            << "WhitelistDetectionResult(state: WhitelistNetworkState.whitelist, white: 2/4, control: 0/3)";
        QTest::newRow("one site, no node")
            << QStringList{plan::kAnchorGov}
            << "WhitelistDetectionResult(state: WhitelistNetworkState.unknown, white: 1/4, control: 0/3)";
        QTest::newRow("nothing")
            << QStringList{}
            << "WhitelistDetectionResult(state: WhitelistNetworkState.offline, white: 0/4, "
               "control: 0/3)";
        QTest::newRow("a node and every site")
            << plan::anchors() + QStringList{plan::node(2)}
            << "WhitelistDetectionResult(state: WhitelistNetworkState.open, white: 4/4, control: 1/3)";
    }
    void detection() {
        QFETCH(QStringList, listening);
        QFETCH(QString, result);
        // Anchors outside this list refuse at once, so the detection does not have to sit out its
        // limit.
        TcpListeners servers(listening);
        QVERIFY(servers.ok());
        const WhitelistModeDetector detector;
        const auto run = runUntilDone(detector.detect(), 10000);
        QVERIFY(run->done);
        QCOMPARE(run->value->toString(), result);
    }

    void silentNodesAreWaitedForOnlyUntilTheLimit() {
        // Three sites answer, one refuses, and every node drops the connection attempt.
        TcpListeners sites({plan::kAnchorSearch, plan::kAnchorSocial, plan::kAnchorGov});
        SilentHosts nodes(kNodes);
        QVERIFY(sites.ok() && nodes.ok());
        VirtualTime time;
        QStringList probed;
        // Notes the order of the probes and then passes each on to the real handshake, with the
        // virtual clock in place of the real one.
        const WhitelistModeDetector detector(time, time, [&](QString host, int port, Millis limit) {
            probed << host;
            return WhitelistModeDetector::tcpHandshakeProbe(host, port, limit, time, time);
        });
        auto run = capture(detector.detect());
        // Four sites and three nodes make seven probes. The nodes come after the sites, so mid(4)
        // leaves just the nodes.
        QVERIFY(QTest::qWaitFor([&] { return probed.size() == 7; }, 2000)); // the sites are done
        QCOMPARE(probed.mid(4), kNodes);
        time.advance(1999ms);
        QTest::qWait(50);
        QVERIFY(!run->done);
        // All three nodes end with this one limit, which shows that they are probed side by side;
        // one after another they would take 6 s.
        time.advance(1ms);
        QVERIFY(QTest::qWaitFor([&] { return run->done; }, 1000));
        // Three of four sites is 0.75, above the ratio of 0.5, and no node answered, hence
        // whitelist.
        QCOMPARE(run->value->toString(),
                 (WhitelistDetectionResult{WhitelistNetworkState::whitelist, 3, 4, 0, 3}).toString());
    }
};

QTEST_GUILESS_MAIN(ServerPingE2ETest)
#include "test_server_ping.moc"
