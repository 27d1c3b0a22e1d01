// Health decisions over event sequences in virtual time, the reason-word mapping and the telemetry of a
// decision.

#include "engine/transport_health.h"
#include "support/console_lines.h"
#include "support/virtual_time.h"

#include <QTest>

#include <memory>
#include <vector>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

using E = TransportHealthEvent;
using D = TransportHealthDecision;
// QFETCH moves values through QVariant, which needs these enums as metatypes. The declarations
// stand outside the namespaces because the macro specializes a Qt template.
Q_DECLARE_METATYPE(tavrin::TransportHealthEvent)
Q_DECLARE_METATYPE(tavrin::TransportHealthDecision)

namespace {

// One step of a sequence at an absolute virtual time: an event and the decision it must give, or one
// of the engine's controls.
struct Step {
    // Only the event kind uses the event and expected fields; the other kinds call a control of
    // the engine, which gives no decision to compare.
    enum class Kind { event, failoverStarted, failoverSucceeded, failoverFailed, resetSession };
    // Counted from the start of the sequence, not from the previous step; decisionSequences turns
    // it into a difference.
    Millis at;
    // The defaults let started, succeeded, failed and reset fill in just the time and the kind.
    Kind kind = Kind::event;
    E event = E::healthSuccess;
    D expected = D::healthy;
};

Step ev(Millis at, E event, D expected) {
    return {at, Step::Kind::event, event, expected};
}
Step started(Millis at) {
    return {at, Step::Kind::failoverStarted};
}
Step succeeded(Millis at) {
    return {at, Step::Kind::failoverSucceeded};
}
Step failed(Millis at) {
    return {at, Step::Kind::failoverFailed};
}
Step reset(Millis at) {
    return {at, Step::Kind::resetSession};
}

// Two hard failures in a row at t and t + 1 s: the second asks for a failover.
std::vector<Step> hardPair(Millis at, D second) {
    // The second decision is a parameter because it depends on the past of the session:
    // requestFailover normally, markUnhealthy once the cap on failovers is reached.
    return {ev(at, E::connectFailure, D::markUnhealthy), ev(at + 1s, E::connectFailure, second)};
}
// A requested failover at t that starts at once and succeeds a second later.
std::vector<Step> failoverAt(Millis at) {
    std::vector<Step> out = hardPair(at, D::requestFailover);
    // The start shares its time with the second failure, which the sequence check allows. For
    // failoverAt(0s) the failures are at 0 s and 1 s, the start at 1 s and the success at 2 s.
    out.push_back(started(at + 1s));
    out.push_back(succeeded(at + 2s));
    return out;
}

// Timeouts every `every` from at, giving decisions in turn.
std::vector<Step> timeouts(Millis at, Millis every, const std::vector<D>& decisions,
                           E event = E::httpTimeout) {
    std::vector<Step> out;
    for (const D decision : decisions) {
        // One event per decision, so the list sets the length: timeouts(0s, 10s, kFirstFive) gives
        // events at 0, 10, 20, 30 and 40 s.
        out.push_back(ev(at, event, decision));
        at += every;
    }
    return out;
}
// What the first five timeouts of a window give.
const std::vector<D> kFirstFive = {D::transientFailure, D::retryCurrent, D::retryCurrent, D::retryCurrent,
                                   D::retryCurrent};

struct Sequence {
    const char* name;
    // Nested so that the vectors returned by hardPair, failoverAt and timeouts can stand beside
    // steps written out by hand. The order of the parts must keep the times from going backwards.
    std::vector<std::vector<Step>> parts; // joined in order
};

// The cap shows after three successful failovers: failoverAt at 0, 20 and 40 s use it up, so the
// hard pair at 60 s ends in markUnhealthy instead of a request. A failed failover is not counted,
// so the sequence with one failure before its three successes ends the same way.
const std::vector<Sequence>& sequences() {
    // Built once and kept, so the index made in the data function means the same entry in the
    // test. The window is compared in whole seconds: 120.9 s counts as 120 and is still inside,
    // 121 s opens a new window. The cooldown runs from the success, not from the request:
    // failoverAt(0s) succeeds at 2 s, so a request at 9999 ms is held and one at 10 s goes
    // through.
    static const std::vector<Sequence> all = {
        {"six timeouts within 120 s ask for a failover",
         {{ev(0s, E::httpTimeout, D::transientFailure), ev(20s, E::httpTimeout, D::retryCurrent),
           ev(40s, E::proxyTimeout, D::retryCurrent), ev(60s, E::dnsTimeout, D::retryCurrent),
           ev(80s, E::httpTimeout, D::retryCurrent), ev(100s, E::httpTimeout, D::requestFailover),
           ev(110s, E::httpTimeout, D::requestFailover)}}},
        {"a timeout more than 120 whole seconds after the first opens a new window",
         {timeouts(0s, 10s, kFirstFive),
          {ev(121s, E::httpTimeout, D::transientFailure), ev(130s, E::httpTimeout, D::retryCurrent)}}},
        {"120.9 s after the first is still inside the window",
         {{ev(0s, E::proxyTimeout, D::transientFailure), ev(120900ms, E::proxyTimeout, D::retryCurrent)}}},
        {"the seventh timeout outside the window starts over",
         {timeouts(0s, 5s, kFirstFive),
          {ev(25s, E::httpTimeout, D::requestFailover), ev(125s, E::httpTimeout, D::transientFailure)}}},
        {"a success clears the timeouts",
         {{ev(0s, E::httpTimeout, D::transientFailure), ev(5s, E::httpTimeout, D::retryCurrent),
           ev(10s, E::healthSuccess, D::healthy), ev(15s, E::httpTimeout, D::transientFailure)}}},
        {"the second hard failure in a row asks for a failover",
         {{ev(0s, E::tunnelStopped, D::markUnhealthy), ev(5s, E::unexpectedExitIP, D::requestFailover),
           ev(10s, E::tlsFailure, D::requestFailover)}}},
        {"a timeout between hard failures resets their count",
         {{ev(0s, E::connectFailure, D::markUnhealthy), ev(5s, E::httpTimeout, D::transientFailure),
           ev(10s, E::connectFailure, D::markUnhealthy), ev(15s, E::connectFailure, D::requestFailover)}}},
        {"a hard failure ends the timeout window",
         {timeouts(0s, 5s, kFirstFive),
          {ev(25s, E::tunnelStopped, D::markUnhealthy), ev(30s, E::httpTimeout, D::transientFailure)}}},
        {"an authentication failure fails closed at once",
         {{ev(0s, E::authFailure, D::failClosed), ev(1s, E::connectFailure, D::markUnhealthy)}}},
        {"requests are answered with retry while a failover runs",
         {hardPair(0s, D::requestFailover),
          {started(2s), ev(3s, E::connectFailure, D::retryCurrent),
           ev(4s, E::connectFailure, D::retryCurrent)}}},
        {"after a successful failover the cooldown holds requests for 8 s",
         {failoverAt(0s),
          {ev(3s, E::connectFailure, D::markUnhealthy), ev(4s, E::connectFailure, D::retryCurrent),
           ev(9999ms, E::connectFailure, D::retryCurrent), ev(10s, E::connectFailure, D::requestFailover)}}},
        {"a timeout burst inside the cooldown is held too",
         {failoverAt(0s),
          timeouts(2s, 1s, kFirstFive),
          {ev(7s, E::httpTimeout, D::retryCurrent), ev(11s, E::httpTimeout, D::requestFailover)}}},
        {"a failed failover starts no cooldown and does not count",
         {hardPair(0s, D::requestFailover),
          {started(1s), failed(2s)},
          failoverAt(3s),
          failoverAt(20s),
          failoverAt(40s),
          hardPair(60s, D::markUnhealthy)}},
        {"the fourth failover request of a session only marks the tunnel unhealthy",
         {failoverAt(0s),
          failoverAt(20s),
          failoverAt(40s),
          hardPair(60s, D::markUnhealthy),
          timeouts(70s, 1s, kFirstFive),
          {ev(75s, E::httpTimeout, D::markUnhealthy)}}},
        {"a session reset lifts the cap and the cooldown",
         {failoverAt(0s), failoverAt(20s), failoverAt(40s), {reset(45s)}, hardPair(46s, D::requestFailover)}},
        {"a lost network holds every failure until it is back",
         {{ev(0s, E::connectFailure, D::markUnhealthy), ev(5s, E::networkUnavailable, D::retryCurrent),
           ev(6s, E::connectFailure, D::retryCurrent), ev(7s, E::authFailure, D::retryCurrent),
           ev(8s, E::httpTimeout, D::retryCurrent), ev(9s, E::networkRestored, D::retryCurrent),
           ev(10s, E::connectFailure, D::markUnhealthy)}}},
        {"a restored network without a loss is healthy",
         {{ev(0s, E::httpTimeout, D::transientFailure), ev(5s, E::networkRestored, D::healthy),
           ev(6s, E::httpTimeout, D::transientFailure)}}},
        {"a success while the network is down still holds failures",
         {{ev(0s, E::networkUnavailable, D::retryCurrent), ev(1s, E::healthSuccess, D::healthy),
           ev(2s, E::connectFailure, D::retryCurrent), ev(3s, E::networkRestored, D::healthy)}}},
        {"a session reset brings the network back",
         {{ev(0s, E::networkUnavailable, D::retryCurrent), reset(1s),
           ev(2s, E::connectFailure, D::markUnhealthy), ev(3s, E::networkRestored, D::healthy)}}},
    };
    return all;
}

} // namespace

// Most tests here drive a TransportHealthDecisionEngine on its own virtual clock, so windows and
// cooldowns pass without real waiting. The console capture is the one thing the tests share, and
// it is emptied before each of them.
class TransportHealthTest : public QObject {
    Q_OBJECT
private slots:
    // Created before the first test and kept for the whole run; the telemetry test reads the
    // captured lines through static calls.
    void initTestCase() { _console = std::make_unique<ConsoleLines>(); }
    // Qt Test runs this before every data row too, so a telemetry row sees none of the lines of
    // the row before it.
    void init() { ConsoleLines::clear(); }

    void decisionSequences_data() {
        // The table carries an index, and the test looks the steps up again in sequences(), which
        // spares Step a metatype.
        QTest::addColumn<int>("index");
        for (int i = 0; i < int(sequences().size()); ++i)
            QTest::newRow(sequences()[std::size_t(i)].name) << i;
    }
    void decisionSequences() {
        QFETCH(int, index);
        // Clock and engine are new for each row, so no window, cooldown or count carries over
        // between sequences.
        VirtualTime time;
        TransportHealthDecisionEngine engine(time);
        // Counts across the parts, so the number in a failure message is the place in the joined
        // sequence, starting at 1.
        int n = 0;
        for (const auto& part : sequences()[std::size_t(index)].parts) {
            for (const Step& step : part) {
                ++n;
                // Catches a badly written sequence, for example a part that starts before the
                // previous one has ended, before the negative difference reaches the clock.
                QVERIFY2(step.at >= time.monotonic(),
                         qPrintable(QStringLiteral("step %1 goes back in time").arg(n)));
                // Time moves before the step acts, so the engine sees exactly step.at. The
                // difference may be zero, as when a failover starts at the time of the failure
                // that asked for it.
                time.advance(step.at - time.monotonic());
                switch (step.kind) {
                case Step::Kind::event: {
                    const D got = engine.record(step.event);
                    // A wrong decision ends the row here, since the later steps build on the state
                    // this one left.
                    QVERIFY2(got == step.expected,
                             qPrintable(QStringLiteral("step %1 at %2 ms, %3: got %4, want %5")
                                            .arg(n)
                                            .arg(step.at.count())
                                            .arg(transportHealthEventName(step.event),
                                                 transportHealthDecisionName(got),
                                                 transportHealthDecisionName(step.expected))));
                    break;
                }
                case Step::Kind::failoverStarted:
                    // The controls return nothing to check; their effect shows in the decisions of
                    // the events after them.
                    engine.markFailoverStarted();
                    break;
                case Step::Kind::failoverSucceeded:
                    // Success counts towards the cap and starts the cooldown, while the false
                    // below does neither.
                    engine.markFailoverFinished(true);
                    break;
                case Step::Kind::failoverFailed:
                    engine.markFailoverFinished(false);
                    break;
                case Step::Kind::resetSession:
                    // Clears the count of failovers, the cooldown and a lost network, as the reset
                    // sequences show.
                    engine.resetSession();
                    break;
                }
            }
        }
    }

    // The live check's failure counter follows the timeouts of the window and drops to 0 on a hard
    // failure.
    void timeoutCountFollowsTheWindow() {
        VirtualTime time;
        TransportHealthDecisionEngine engine(time);
        // The timeouts come at 0, 5 and 10 s, well inside one window, so the count rises by one
        // each time.
        for (int i = 1; i <= 3; ++i) {
            engine.record(E::proxyTimeout);
            QCOMPARE(engine.consecutiveTimeouts(), i);
            time.advance(5s);
        }
        // Recorded at 15 s, while the window is still open: the hard failure itself ends the run
        // of timeouts.
        engine.record(E::connectFailure);
        QCOMPARE(engine.consecutiveTimeouts(), 0);
        QCOMPARE(engine.consecutiveHardFailures(), 1);
        // Puts the next timeout at 136 s, more than 120 s after all the earlier ones.
        time.advance(121s);
        engine.record(E::httpTimeout);
        QCOMPARE(engine.consecutiveTimeouts(), 1);
        // The two counts exclude each other: a timeout clears the hard failures just as a hard
        // failure clears the timeouts.
        QCOMPARE(engine.consecutiveHardFailures(), 0);
    }

    void failoverBookkeeping() {
        VirtualTime time;
        TransportHealthDecisionEngine engine(time);
        // The engine does not need to have asked for this failover; the start alone sets the
        // in-flight flag.
        engine.markFailoverStarted();
        QVERIFY(engine.failoverInFlight());
        engine.markFailoverFinished(true);
        QVERIFY(!engine.failoverInFlight());
        QCOMPARE(engine.successfulFailovers(), 1);
        engine.record(E::networkUnavailable);
        QVERIFY(!engine.networkAvailable());
        // One reset has to undo both changes made above, the counted failover and the lost
        // network.
        engine.resetSession();
        QCOMPARE(engine.successfulFailovers(), 0);
        QVERIFY(engine.networkAvailable());
    }

    void eventFromReason_data() {
        // The column holds a plain QString, so a marker word stands for the missing optional.
        QTest::addColumn<QString>("reason"); // "<none>": no reason
        QTest::addColumn<E>("event");
        QTest::newRow("core proxy timeout") << "native_proxy_timeout" << E::proxyTimeout;
        QTest::newRow("dns timeout") << "dns_timeout" << E::dnsTimeout;
        QTest::newRow("http error counts as a timeout") << "http_error" << E::httpTimeout;
        QTest::newRow("http timeout") << "http_timeout" << E::httpTimeout;
        QTest::newRow("tls") << "tls_failure" << E::tlsFailure;
        QTest::newRow("auth") << "auth_failure" << E::authFailure;
        QTest::newRow("no core") << "native_not_running" << E::tunnelStopped;
        QTest::newRow("wrong exit") << "unexpected_public_ip" << E::unexpectedExitIP;
        // A word the mapping does not know falls back to unexpectedExitIP, which counts as a hard
        // failure and not as a timeout. The rows for wrong case and for no reason end there as
        // well.
        QTest::newRow("runtime error word") << "ipify_failed" << E::unexpectedExitIP;
        QTest::newRow("case matters") << "HTTP_TIMEOUT" << E::unexpectedExitIP;
        QTest::newRow("no reason") << "<none>" << E::unexpectedExitIP;
    }
    void eventFromReason() {
        QFETCH(QString, reason);
        QFETCH(E, event);
        const std::optional<QString> given =
            reason == QLatin1String("<none>") ? std::nullopt : std::optional<QString>(reason);
        // Names are compared instead of enum values, so a mismatch prints two readable words.
        QCOMPARE(transportHealthEventName(healthEventFromReason(given)), transportHealthEventName(event));
    }

    // toString puts the type name in front, the Name functions give the bare word. The telemetry
    // lines below use the bare word.
    void textForms() {
        QCOMPARE(toString(E::unexpectedExitIP), QStringLiteral("TransportHealthEvent.unexpectedExitIP"));
        QCOMPARE(toString(E::networkRestored), QStringLiteral("TransportHealthEvent.networkRestored"));
        QCOMPARE(transportHealthEventName(E::healthSuccess), QStringLiteral("healthSuccess"));
        QCOMPARE(toString(D::requestFailover), QStringLiteral("TransportHealthDecision.requestFailover"));
        QCOMPARE(transportHealthDecisionName(D::failClosed), QStringLiteral("failClosed"));
        QCOMPARE(transportHealthDecisionName(D::healthy), QStringLiteral("healthy"));
    }

    void telemetry_data() {
        // True gives the engine one successful failover before the decision is reported.
        QTest::addColumn<bool>("afterFailover");
        QTest::addColumn<E>("event");
        QTest::addColumn<D>("decision");
        QTest::addColumn<QStringList>("lines");
        const QString timeoutLine = QStringLiteral("health.timeout.recorded decision=");
        QTest::newRow("first timeout") << false << E::httpTimeout << D::transientFailure
                                       << QStringList{timeoutLine + "transientFailure"};
        // The decision is handed in directly, so the row needs no six timeouts to reach the
        // threshold. The three lines must come in this order.
        QTest::newRow("timeout threshold")
            << false << E::proxyTimeout << D::requestFailover
            << QStringList{timeoutLine + "requestFailover", "health.timeout.threshold_reached",
                           "failover.requested"};
        QTest::newRow("timeout retry without a failover")
            << false << E::dnsTimeout << D::retryCurrent << QStringList{timeoutLine + "retryCurrent"};
        // Same kind of event and same decision as in the row above; the past failover alone adds
        // the cooldown line.
        QTest::newRow("timeout retry after a failover")
            << true << E::httpTimeout << D::retryCurrent
            << QStringList{timeoutLine + "retryCurrent", "failover.cooldown_active"};
        QTest::newRow("hard failure marked") << false << E::tunnelStopped << D::markUnhealthy
                                             << QStringList{"health.hard_failure event=tunnelStopped"};
        QTest::newRow("hard failure fails over")
            << true << E::connectFailure << D::requestFailover
            << QStringList{"health.hard_failure event=connectFailure", "failover.requested"};
        QTest::newRow("closed") << false << E::authFailure << D::failClosed
                                << QStringList{"health.hard_failure event=authFailure"};
        // A held hard failure prints nothing, not even the cooldown line that a held timeout
        // prints.
        QTest::newRow("hard failure held") << true << E::connectFailure << D::retryCurrent << QStringList{};
        QTest::newRow("healthy") << false << E::healthSuccess << D::healthy << QStringList{};
    }
    void telemetry() {
        QFETCH(bool, afterFailover);
        QFETCH(E, event);
        QFETCH(D, decision);
        QFETCH(QStringList, lines);
        VirtualTime time;
        TransportHealthDecisionEngine engine(time);
        // No time passes after the success, so the report is made right at the start of the
        // cooldown.
        if (afterFailover) {
            engine.markFailoverStarted();
            engine.markFailoverFinished(true);
        }
        // The event is not recorded in the engine first: the function gets the decision as an
        // argument and the engine for its state.
        recordHealthTelemetry(engine, event, decision);
        QStringList want;
        for (const QString& line : lines)
            want << QStringLiteral("TAVRIN_TELEMETRY ") + line;
        // Comparing the whole list also catches extra lines and a wrong order, and for the rows
        // with an empty list it proves silence.
        QCOMPARE(ConsoleLines::lines(), want);
    }

private:
    // A pointer, so that the capture begins in initTestCase and not when the test object is
    // constructed.
    std::unique_ptr<ConsoleLines> _console;
};

QTEST_GUILESS_MAIN(TransportHealthTest)
#include "test_transport_health.moc"
