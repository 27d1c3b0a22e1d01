// The ping series over a scripted connector, and the port a share link is pinged on.

#include "engine/server_ping_service.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// One call the scripted connector received. The series test counts these records to see how many
// connects have started, then checks their arguments.
struct Connect {
    QString host;
    int port;
    Millis limit;
};

} // namespace

class ServerPingServiceTest : public QObject {
    Q_OBJECT
private slots:
    void series_data() {
        // Each connect of the script: milliseconds, or -1 for a failed connect.
        QTest::addColumn<QList<int>>("script");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<int>("expected"); // -1: no result
        // A value below the script's length shows that the series stopped early.
        QTest::addColumn<int>("connects");
        // The minimum of 35, 40 and 30 is expected. The -1 uses up one attempt without ending the
        // series, because the first connect had succeeded.
        QTest::newRow("fastest of four, a later failure skipped")
            << QList<int>{35, -1, 40, 30} << 4 << 30 << 4;
        // The three unused 20s matter: a series that went on after the failure would report 20
        // instead of no result.
        QTest::newRow("first connect fails: no retry") << QList<int>{-1, 20, 20, 20} << 4 << -1 << 1;
        QTest::newRow("only the first succeeds") << QList<int>{50, -1, -1, -1} << 4 << 50 << 4;
        // The faster second entry would win if more than one connect were made.
        QTest::newRow("one attempt") << QList<int>{35, 20} << 1 << 35 << 1;
        QTest::newRow("no attempts") << QList<int>{35} << 0 << -1 << 0;
    }
    void series() {
        QFETCH(QList<int>, script);
        QFETCH(int, attempts);
        QFETCH(int, expected);
        QFETCH(int, connects);
        VirtualTime time;
        QList<Connect> made;
        const ServerPingService::Connector connector = [&](QString host, int port, Millis limit) {
            // The number of calls so far is the index into the script, so it is read before the
            // append below. Past the end of the script the default -1 means a failed connect.
            const int ms = script.value(made.size(), -1);
            made.append({host, port, limit});
            // Every connect takes the whole limit, so each step of time ends exactly one.
            return [](VirtualTime& t, int result, Millis wait) -> QCoro::Task<std::optional<int>> {
                // The lambda captures nothing and takes its data as parameters, because parameters
                // live in the coroutine frame while captures would die with the temporary lambda
                // object during this wait.
                co_await t.sleep(wait);
                co_return result < 0 ? std::nullopt : std::optional<int>(result);
            }(time, ms, limit);
        };
        auto run = capture(
            ServerPingService::measureWith(connector, QStringLiteral("203.0.113.5"), 8443, 3s, attempts));
        // A connect in flight while the next starts would show up as an extra connect here.
        for (int i = 0; i < connects; ++i) {
            // Exactly i + 1 connects have started here: the first without any time passing, each
            // later one as soon as its predecessor ended.
            QCOMPARE(made.size(), i + 1);
            time.advance(3s);
        }
        // With zero attempts the loop above is skipped, so the series must then be done without
        // any time passing.
        QVERIFY(run->done);
        QCOMPARE(run->value->value_or(-1), expected);
        QCOMPARE(made.size(), connects);
        for (const Connect& connect : made) {
            QCOMPARE(connect.host, "203.0.113.5");
            QCOMPARE(connect.port, 8443);
            QCOMPARE(connect.limit, 3000ms);
        }
    }

    void unusablePortGivesNoResult() {
        VirtualTime time; // never advanced: nothing may wait for the limit
        // Zero, a negative number and 65536, one above the highest port 65535.
        for (const int port : {0, -1, 65536}) {
            auto run =
                capture(ServerPingService::connectOnce(QStringLiteral("127.0.0.1"), port, 2s, time, time));
            QVERIFY(run->done);
            QVERIFY(!run->value->has_value());
        }
    }

    void probePort_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("protocol");
        QTest::addColumn<int>("port");
        // The link names 8443, yet 443 is expected: for this protocol the port in the link is not
        // used.
        QTest::newRow("hysteria2 keeps 443") << "hysteria2://secret@203.0.113.5:8443?sni=x#n"
                                             << "hysteria2" << 443;
        QTest::newRow("hy2 in any case") << "hy2://secret@203.0.113.5:8443"
                                         << "HY2" << 443;
        QTest::newRow("vless without a port") << "vless://id@203.0.113.5?security=tls"
                                              << "vless" << 443;
        QTest::newRow("vless with its port") << "vless://id@203.0.113.5:2053?security=tls#a"
                                             << "vless" << 2053;
        QTest::newRow("surrounding blanks") << "  trojan://pw@203.0.113.5:8443  "
                                            << "trojan" << 8443;
        // Zero parses as a number but cannot be connected to, so it falls back to 443 like a
        // missing port.
        QTest::newRow("port zero") << "vless://id@203.0.113.5:0"
                                   << "vless" << 443;
        QTest::newRow("not a link") << "::not a link::"
                                    << "vless" << 443;
        QTest::newRow("empty") << ""
                               << "" << 443;
    }
    void probePort() {
        QFETCH(QString, link);
        QFETCH(QString, protocol);
        QFETCH(int, port);
        QCOMPARE(ServerPingService::probePortFor(link, protocol), port);
    }
};

QTEST_GUILESS_MAIN(ServerPingServiceTest)
#include "test_server_ping_service.moc"
