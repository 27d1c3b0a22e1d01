// The whitelist-network classification and its timing, with a scripted probe on virtual time.

#include "engine/whitelist_mode_detector.h"
#include "support/capture.h"
#include "support/virtual_time.h"

#include <QHash>
#include <QTest>

#include <memory>
#include <stdexcept>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// How a scripted anchor behaves: '1' answers, '0' refuses, 'x' fails, 's' is silent (answers only long
// after any limit), 'q' answers from the thread's queue with no timer of its own. Each of the others
// answers after its own delay.
struct Behaviour {
    // The defaults also apply to a host nobody scripted: QHash::value() returns a default
    // Behaviour, so such a host refuses after 10 ms.
    char kind = '0';
    Millis delay{10};
};

// One record for each time the detector starts a probe; startedAt is virtual time, so it can be
// compared exactly.
struct ProbeCall {
    QString host;
    int port;
    Millis limit;
    Millis startedAt;
};

// Stands in for the network behind the detector's probe function. It must outlive the probes,
// because the function it hands out keeps a pointer to it, and the running coroutines keep a
// reference to the clock.
class ScriptedNetwork {
public:
    explicit ScriptedNetwork(VirtualTime& time) : _time(time) {}

    // Scripting a host again replaces its earlier behaviour, but a probe already running keeps the
    // copy it started with.
    void set(const QString& host, char kind, Millis delay = 10ms) { _script.insert(host, {kind, delay}); }
    const QList<ProbeCall>& calls() const { return _calls; }

    // A plain function that hands back the coroutine, so nothing depends on the closure's lifetime.
    WhitelistModeDetector::Probe probe() {
        return [this](QString host, int port, Millis limit) {
            // Recorded in the plain function, before the coroutine begins, so the list shows the
            // order and instant of the detector's calls even for probes that never answer in time.
            _calls.append({host, port, limit, _time.monotonic()});
            return answer(_time, _script.value(host), host);
        };
    }

private:
    // Static, with the behaviour and the host taken by value: both are copied into the coroutine's
    // frame and survive the lambda's arguments. Only the clock is held by reference.
    static QCoro::Task<bool> answer(VirtualTime& time, Behaviour behaviour, QString host) {
        if (behaviour.kind == 'q') {
            co_await QueuedAnswer{};
            co_return true;
        }
        // A silent host takes an hour whatever its scripted delay, and the limit passed to the
        // probe is not applied here, so the detector has to enforce it by itself.
        co_await time.sleep(behaviour.kind == 's' ? Millis(1h) : behaviour.delay);
        // Thrown after the delay, so the failure reaches the detector through the awaited task and
        // not from the call that started it.
        if (behaviour.kind == 'x')
            throw std::runtime_error("probe of " + host.toStdString() + " failed");
        // A silent host answers true in the end, so a detector that counted late answers would
        // show a wrong total.
        co_return behaviour.kind == '1' || behaviour.kind == 's';
    }

    VirtualTime& _time;
    QHash<QString, Behaviour> _script;
    QList<ProbeCall> _calls;
};

// Builds the hosts prefix0, prefix1 and so on, matching the names that script() fills in. A count
// of 0 gives an empty list, which the rows without control anchors use.
QList<WhitelistAnchor> anchorsNamed(const QString& prefix, qsizetype count) {
    QList<WhitelistAnchor> anchors;
    for (qsizetype i = 0; i < count; ++i)
        anchors.append({prefix + QString::number(i), 443});
    return anchors;
}

// Scripts the anchors "w0".. and "c0".. from one character per anchor.
void script(ScriptedNetwork& network, const QString& prefix, const QString& kinds) {
    for (qsizetype i = 0; i < kinds.size(); ++i)
        network.set(prefix + QString::number(i), kinds.at(i).toLatin1());
}

} // namespace

// Each test scripts the hosts, starts detect() through capture() and moves the virtual clock until
// the run is done. The detector probes the domestic sites ("w") first and the control nodes ("c")
// afterwards, and each group ends when all its answers are in or its limit is over.
class WhitelistDetectorTest : public QObject {
    Q_OBJECT
private slots:
    // The rows cover these rules: any control node answering means open; with none, no site
    // answering means offline; a share of sites at or above the ratio means whitelist, and a
    // smaller one unknown.
    void classification_data() {
        QTest::addColumn<QString>("white");
        QTest::addColumn<QString>("control");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QString>("result");
        // Builds the expected toString() text, so one comparison checks the state and all four
        // counts.
        const auto row = [](const char* name, const char* white, const char* control, double ratio,
                            const char* state, const char* counts) {
            QTest::newRow(name) << white << control << ratio
                                << QStringLiteral(
                                       "WhitelistDetectionResult(state: WhitelistNetworkState.%1, %2)")
                                       .arg(QLatin1String(state), QLatin1String(counts));
        };
        row("half the domestic sites, no node", "1100", "000", 0.5, "whitelist", "white: 2/4, control: 0/3");
        row("every domestic site, no node", "1111", "000", 0.5, "whitelist", "white: 4/4, control: 0/3");
        row("one domestic site, under the ratio", "0010", "000", 0.5, "unknown", "white: 1/4, control: 0/3");
        row("nothing answers", "0000", "000", 0.5, "offline", "white: 0/4, control: 0/3");
        row("a node answers beside the sites", "1111", "001", 0.5, "open", "white: 4/4, control: 1/3");
        row("a node answers, no site", "0000", "100", 0.5, "open", "white: 0/4, control: 1/3");
        // Of "1x1s" only the two '1' sites count. The total stays 4, so 2/4 = 0.5 still meets the
        // ratio.
        row("failures and silence are no answer", "1x1s", "xs0", 0.5, "whitelist",
            "white: 2/4, control: 0/3");
        row("no control anchors, a site answers", "1000", "", 0.5, "unknown", "white: 1/4, control: 0/0");
        row("no control anchors, nothing answers", "0000", "", 0.5, "offline", "white: 0/4, control: 0/0");
        // 3/4 equals the ratio of 0.75 exactly, so the comparison has to include equality.
        row("higher ratio met exactly", "1110", "000", 0.75, "whitelist", "white: 3/4, control: 0/3");
        row("higher ratio missed", "1100", "000", 0.75, "unknown", "white: 2/4, control: 0/3");
    }
    void classification() {
        QFETCH(QString, white);
        QFETCH(QString, control);
        QFETCH(double, ratio);
        QFETCH(QString, result);
        // The clock and the network are declared before the detector and the run, so they are
        // destroyed after them; the probes refer to both.
        VirtualTime time;
        ScriptedNetwork network(time);
        script(network, QStringLiteral("w"), white);
        script(network, QStringLiteral("c"), control);
        const WhitelistModeDetector detector(time, time, network.probe(),
                                             anchorsNamed(QStringLiteral("w"), white.size()),
                                             anchorsNamed(QStringLiteral("c"), control.size()), 2s, ratio);
        auto run = capture(detector.detect());
        // Two groups with a limit of 2 s each need at most 4 s, even when both contain a silent
        // host.
        time.advance(4s);
        QVERIFY(run->done);
        // A probe that throws counts as no answer; its exception must not end the detection.
        QVERIFY(!run->error);
        QCOMPARE(run->value->toString(), result);
        time.advance(2h); // let silent probes finish
    }

    // The silent w3 keeps the site group open for its full 2 s, and the silent nodes do the same
    // for theirs, so the run ends at 4000 ms exactly. Limit and ratio are left at their defaults.
    void sitesAtOnceThenNodesAtOnceWithinTwoLimits() {
        VirtualTime time;
        ScriptedNetwork network(time);
        network.set(QStringLiteral("w0"), '1', 300ms);
        // Late but still within the 2000 ms limit, so it counts as the second site.
        network.set(QStringLiteral("w1"), '1', 1900ms);
        network.set(QStringLiteral("w2"), '0', 100ms);
        network.set(QStringLiteral("w3"), 's'); // ignores its limit; the detector does not wait for it
        script(network, QStringLiteral("c"), QStringLiteral("sss"));
        const WhitelistModeDetector detector(time, time, network.probe(),
                                             anchorsNamed(QStringLiteral("w"), 4),
                                             anchorsNamed(QStringLiteral("c"), 3));
        auto run = capture(detector.detect());

        // At 1999 ms the first group is still waiting for w3, so a node probe here would mean that
        // the groups overlap.
        time.advance(1999ms);
        QCOMPARE(network.calls().size(), 4); // every site at the start, no node yet
        for (const ProbeCall& call : network.calls()) {
            QCOMPARE(call.startedAt, 0ms);
            QCOMPARE(call.port, 443);
            QCOMPARE(call.limit, 2000ms);
        }
        time.advance(1ms);
        QCOMPARE(network.calls().size(), 7);
        // The first four calls were the sites, so the rest must be the nodes, all started the
        // moment the site limit ran out.
        for (const ProbeCall& call : network.calls().mid(4)) {
            QVERIFY(call.host.startsWith(QLatin1Char('c')));
            QCOMPARE(call.startedAt, 2000ms);
        }
        // Reaches 3999 ms, 1 ms before the node limit, where the run must still be waiting.
        time.advance(1999ms);
        QVERIFY(!run->done);
        time.advance(1ms);
        QVERIFY(run->done);
        QCOMPARE(run->value->toString(),
                 (WhitelistDetectionResult{WhitelistNetworkState::whitelist, 2, 4, 0, 3}).toString());
        // Lets the silent probes, due after an hour, finish while the clock and the network still
        // exist.
        time.advance(2h);
    }

    // The thread held past the sites' limit while their answers wait in its queue: they still count.
    void answersSeenAfterAHeldThreadCount() {
        VirtualTime time;
        ScriptedNetwork network(time);
        script(network, QStringLiteral("w"), QStringLiteral("qq"));
        script(network, QStringLiteral("c"), QStringLiteral("0"));
        const WhitelistModeDetector detector(time, time, network.probe(),
                                             anchorsNamed(QStringLiteral("w"), 2),
                                             anchorsNamed(QStringLiteral("c"), 1));
        auto run = capture(detector.detect());
        // 2700 ms is past the 2 s limit, so when the thread is free again the expired limit and
        // the queued answers are both waiting. Going by the clock alone would count 0 of 2 sites.
        time.hold(2700ms);
        time.advance(1s);
        QVERIFY(run->done);
        QCOMPARE(run->value->toString(),
                 (WhitelistDetectionResult{WhitelistNetworkState::whitelist, 2, 2, 0, 1}).toString());
        // Neither group may leave its limit timer behind once the result is known.
        QCOMPARE(time.pendingTimers(), 0);
    }

    // The detection has to carry its own copies of the anchors, the limit and the probe function,
    // since the node group starts only after the detector is gone.
    void aDetectionOutlivesItsDetector() {
        VirtualTime time;
        ScriptedNetwork network(time);
        script(network, QStringLiteral("w"), QStringLiteral("11"));
        script(network, QStringLiteral("c"), QStringLiteral("0"));
        auto detector = std::make_unique<WhitelistModeDetector>(time, time, network.probe(),
                                                                anchorsNamed(QStringLiteral("w"), 2),
                                                                anchorsNamed(QStringLiteral("c"), 1));
        auto run = capture(detector->detect());
        detector.reset(); // the engine went away while the probe ran
        // With every host answering after 10 ms, 1 s is enough only because a group ends as soon
        // as all its answers are in, without waiting for the 2 s limit.
        time.advance(1s);
        QVERIFY(run->done);
        QCOMPARE(toString(run->value->state), "WhitelistNetworkState.whitelist");
    }

    // toString() of a state includes the type name, while whitelistNetworkStateName() gives the
    // bare value. The classification rows depend on the longer form.
    void textForms() {
        QCOMPARE((WhitelistAnchor{QStringLiteral("198.51.100.10"), 443}).toString(), "198.51.100.10:443");
        QCOMPARE(toString(WhitelistNetworkState::open), "WhitelistNetworkState.open");
        QCOMPARE(whitelistNetworkStateName(WhitelistNetworkState::unknown), "unknown");
    }
};

// As the detector needs no GUI, a QCoreApplication is enough; the moc include below belongs to the
// Q_OBJECT class defined in this source.
QTEST_GUILESS_MAIN(WhitelistDetectorTest)
#include "test_whitelist_detector.moc"
