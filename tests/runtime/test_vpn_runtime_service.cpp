// The runtime facade and its records: text forms, forwarding to the backend, the status stream's
// delivery and the direct TCP handshake.

#include "runtime/vpn_runtime_service.h"
#include "support/await_task.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// Records what the facade forwards and answers with fixed values.
class RecordingBackend final : public VpnRuntimeBackend {
public:
    // One line per recorded call, with its arguments written out as text, so that a single
    // comparison checks both the order of calls and what reached the backend.
    QStringList calls;
    // Handed out by reference in statusStream(), which lets a test compare its address with the
    // one the facade returns.
    RuntimeStatusStream stream;

    // A missing budget is written as "none", so a facade that made up a budget of its own would
    // show in the list. Both texts go into one arg() call, which fills the two places at once; a
    // percent sign inside the link is then not taken for a place to fill.
    QCoro::Task<bool> startVpn(QString link, std::optional<VpnStartBudget> budget) override {
        calls << QStringLiteral("startVpn %1 %2")
                     .arg(link, budget ? budget->toString() : QStringLiteral("none"));
        co_return true;
    }
    QCoro::Task<bool> stopVpn() override {
        calls << QStringLiteral("stopVpn");
        co_return true;
    }
    // Answers false where start, stop and isRunning answer true, so a facade that returned a fixed
    // true would be noticed.
    QCoro::Task<bool> reset() override {
        calls << QStringLiteral("reset");
        co_return false;
    }
    QCoro::Task<bool> isRunning() override {
        calls << QStringLiteral("isRunning");
        co_return true;
    }
    // The limit is recorded as a plain millisecond count, which makes a default chosen on the
    // facade's side visible.
    QCoro::Task<std::optional<int>> measureDelay(Millis limit) override {
        calls << QStringLiteral("measureDelay %1").arg(limit.count());
        co_return 42;
    }
    QCoro::Task<QMap<QString, qint64>> getStats() override {
        // Both keys are present with the value 0, so a reader that asks with a fallback of -1 can
        // tell a real zero from a lost key.
        co_return QMap<QString, qint64>{{QStringLiteral("rxBytes"), 0}, {QStringLiteral("txBytes"), 0}};
    }
    QCoro::Task<PublicIpCheckResult> checkPublicIp() override { co_return PublicIpCheckResult::failed(); }
    void updateProfileAvailability(bool h, bool v) override {
        calls << QStringLiteral("updateProfileAvailability %1 %2").arg(h).arg(v);
    }
    VpnRuntimeSnapshot snapshot() const override { return {VpnStartFailure::exitTimeout}; }
    void updateExitPolicy(const QStringList& health, const QStringList& nodes) override {
        calls << QStringLiteral("updateExitPolicy %1 %2").arg(health.join(u','), nodes.join(u','));
    }
    // Answers with no value at all, which differs from a held false: negating the optional is true
    // only for the empty one.
    QCoro::Task<std::optional<bool>> probeNodeTcp(QString address, Millis limit) override {
        calls << QStringLiteral("probeNodeTcp %1 %2").arg(address).arg(limit.count());
        co_return std::nullopt;
    }
    QCoro::Task<std::optional<NodeHandshakeResult>> measureNodeHandshake(QString address) override {
        calls << QStringLiteral("measureNodeHandshake %1").arg(address);
        co_return NodeHandshakeResult{7};
    }
    QCoro::Task<ExitPreparation> prepareForExit() override {
        co_return ExitPreparation{true, true, false, false, true};
    }
    RuntimeStatusStream& statusStream() override { return stream; }
};

} // namespace

// QTest runs each private slot as a test and feeds it the rows of the slot with the same name plus
// "_data". Tasks are turned into plain values with resultOf, except where the test has to act
// while a task is still pending; there capture is used.
class VpnRuntimeServiceTest : public QObject {
    Q_OBJECT
private slots:
    // The text is produced while the table is being built; textForms itself only compares two
    // strings. A new record needs just a new row.
    void textForms_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // The budget is always printed in milliseconds, whatever unit it was given in: 1500ms
        // gives 1500, and 30s in the next row gives 30000.
        QTest::newRow("budget") << VpnStartBudget{1500ms, true}.toString()
                                << "VpnStartBudget(exit_readiness_ms=1500 first_path_in_episode=true)";
        QTest::newRow("budget, later path")
            << VpnStartBudget{30s, false}.toString()
            << "VpnStartBudget(exit_readiness_ms=30000 first_path_in_episode=false)";
        // Exactly four pairs and no trailing blank without a pending recovery.
        QTest::newRow("exit marker") << ExitPreparation{true, false, true, true, false}.marker()
                                     << "had_proxy=true proxy_restored=false had_core=true core_stopped=true";
        // The fifth flag is set here, so a fifth pair follows the four of the marker, and toString
        // wraps them all in the type's name.
        QTest::newRow("exit record with pending recovery")
            << ExitPreparation{false, false, false, false, true}.toString()
            << "ExitPreparation(had_proxy=false proxy_restored=false had_core=false core_stopped=false "
               "startup_recovery_pending=true)";
        QTest::newRow("failure kinds") << vpnStartFailureName(VpnStartFailure::startFailed) + u' ' +
                                              vpnStartFailureName(VpnStartFailure::exitTimeout)
                                       << "startFailed exitTimeout";
    }
    void textForms() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void ipCheckResults() {
        // A result holds either a status with a body or an error, never both: address() fills in
        // status 200 and leaves the error empty, failed() does the reverse.
        const auto ok = PublicIpCheckResult::address(QStringLiteral("203.0.113.1"));
        QCOMPARE(ok.statusCode, 200);
        QCOMPARE(ok.body, QStringLiteral("203.0.113.1"));
        QVERIFY(!ok.error);
        const auto failed = PublicIpCheckResult::failed();
        QVERIFY(!failed.statusCode && !failed.body);
        QCOMPARE(failed.error, QStringLiteral("ipify_failed"));
    }

    void facadeForwardsEveryCall() {
        auto owned = std::make_unique<RecordingBackend>();
        // Taken before the move, which leaves the unique_ptr empty. It stays usable because the
        // facade, now the owner, lives until the end of the test.
        RecordingBackend* backend = owned.get();
        VpnRuntimeService facade(std::move(owned));

        QVERIFY(resultOf(facade.startVpn(QStringLiteral("vless://x"), VpnStartBudget{2s, true})));
        QVERIFY(resultOf(facade.startVpn(QStringLiteral("trojan://y"), std::nullopt)));
        QVERIFY(resultOf(facade.stopVpn()));
        QVERIFY(!resultOf(facade.reset()));
        QVERIFY(resultOf(facade.isRunning()));
        // No limit is passed, so the line "measureDelay 6000" in the expected list pins the
        // default of the facade.
        QCOMPARE(resultOf(facade.measureDelay()), 42);
        QCOMPARE(resultOf(facade.getStats()).value(QStringLiteral("rxBytes"), -1), 0);
        QCOMPARE(resultOf(facade.checkPublicIp()), PublicIpCheckResult::failed());
        facade.updateProfileAvailability(true, false);
        facade.updateExitPolicy({QStringLiteral("203.0.113.1")}, {QStringLiteral("203.0.113.2")});
        QVERIFY(!resultOf(facade.probeNodeTcp(QStringLiteral("203.0.113.2"), 800ms)));
        QCOMPARE(resultOf(facade.measureNodeHandshake(QStringLiteral("203.0.113.3"))),
                 NodeHandshakeResult{7});
        QCOMPARE(resultOf(facade.prepareForExit()), (ExitPreparation{true, true, false, false, true}));
        QCOMPARE(facade.snapshot().lastStartFailure, VpnStartFailure::exitTimeout);
        // Addresses are compared, not contents: listeners attached to a second stream would hear
        // nothing of what the backend sends.
        QCOMPARE(&facade.statusStream(), &backend->stream);

        // The calls in the order made above. Statistics, the address check, the exit preparation,
        // the snapshot and the stream are missing because the backend records no line for them;
        // their return values were checked instead.
        const QStringList expected{
            "startVpn vless://x VpnStartBudget(exit_readiness_ms=2000 first_path_in_episode=true)",
            "startVpn trojan://y none",
            "stopVpn",
            "reset",
            "isRunning",
            "measureDelay 6000",
            "updateProfileAvailability 1 0",
            "updateExitPolicy 203.0.113.1 203.0.113.2",
            "probeNodeTcp 203.0.113.2 800",
            "measureNodeHandshake 203.0.113.3",
        };
        QCOMPARE(backend->calls, expected);
    }

    void statusWordsArriveLaterInOrder() {
        RuntimeStatusStream stream;
        QSignalSpy spy(&stream, &RuntimeStatusStream::statusWord);
        stream.send(QStringLiteral("connected"));
        stream.send(QStringLiteral("error"));
        stream.send(QStringLiteral("disconnected"));
        QCOMPARE(spy.count(), 0); // never on the sender's stack
        // Runs the event loop until all three words have come in or the macro's time is up;
        // without a running loop the deferred delivery could not take place.
        QTRY_COMPARE(spy.count(), 3);
        QCOMPARE(spy.at(0).at(0).toString(), QStringLiteral("connected"));
        QCOMPARE(spy.at(1).at(0).toString(), QStringLiteral("error"));
        QCOMPARE(spy.at(2).at(0).toString(), QStringLiteral("disconnected"));
    }

    void directHandshake() {
        // The operating system completes a handshake as soon as the port listens, so the test
        // never has to take the connection.
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        const quint16 open = listener.serverPort();
        // The blanks around the address are deliberate: they must be trimmed before connecting.
        QVERIFY(resultOf(
            directTcpHandshake(QStringLiteral(" 127.0.0.1 "), 2s, systemScheduler(), systemClock(), open)));

        // Finds a port with no listener: bind one, note its number, then close it. The number has
        // to be read first, since a closed server reports port 0.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 refused = closed.serverPort();
        closed.close();
        QVERIFY(!resultOf(
            directTcpHandshake(QStringLiteral("127.0.0.1"), 2s, systemScheduler(), systemClock(), refused)));
        QVERIFY(
            !resultOf(directTcpHandshake(QStringLiteral(""), 2s, systemScheduler(), systemClock(), open)));
    }

    // The thread was held past the limit while the connect was under way: the limit's timer comes
    // before the socket's news, and the node that answered is not counted as one that failed.
    void directHandshakeSeenLate() {
        QTcpServer listener;
        QVERIFY(listener.listen(QHostAddress::LocalHost));
        VirtualTime time;
        // The limit is 1s on the virtual clock, while the socket underneath is a real one.
        auto connected =
            capture(directTcpHandshake(QStringLiteral("127.0.0.1"), 1s, time, time, listener.serverPort()));
        // 1700ms is 700ms beyond the limit, so the timer is overdue before the socket has had a
        // chance to report.
        time.hold(1700ms);
        // Real time for the socket; the extended limit stays pending on the virtual clock meanwhile.
        QTRY_VERIFY(connected->done);
        QVERIFY(*connected->value);
    }
};

// A core application without a GUI is enough; its event loop serves the sockets and the deferred
// status words.
QTEST_GUILESS_MAIN(VpnRuntimeServiceTest)
#include "test_vpn_runtime_service.moc"
