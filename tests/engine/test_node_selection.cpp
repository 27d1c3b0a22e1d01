// The pure pieces of the start choice: endpoint order by transport and priority, the candidate chain,
// the start node with its reason, and the pre-start probe's waves and caps in virtual time.

#include "engine/endpoint_order.h"
#include "engine/node_selection.h"
#include "support/capture.h"
#include "support/profile_builder.h"
#include "support/virtual_time.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

// Reduces endpoints to their ids, so a wrong order shows up as two short lists in the failure
// message.
QStringList ids(const QList<VpnEndpoint>& endpoints) {
    QStringList out;
    for (const auto& e : endpoints)
        out << e.id();
    return out;
}

// "a,b" -> {"a", "b"}; "" -> {}
QStringList list(const QString& text) {
    // The empty case needs its own branch: splitting an empty QString gives a list with one empty
    // string, which would count as a node or an expected result.
    return text.isEmpty() ? QStringList{} : text.split(u',');
}

// An empty table cell stands for "no such node", which the functions under test take as an empty
// optional.
std::optional<QString> opt(const QString& text) {
    return text.isEmpty() ? std::nullopt : std::optional<QString>(text);
}

} // namespace

// Checks functions that get all they need as arguments, so there is no shared fixture; the probe
// tests each build their own VirtualTime. Rows write lists as comma-separated text, which list()
// and opt() turn into arguments.
class NodeSelectionTest : public QObject {
    Q_OBJECT

private slots:
    // The chosen transport moves to the front and the others keep their order behind it: choosing
    // trojan_ws takes it from last to first and shifts the rest by one. A choice that is not a
    // known key is not added, and the order stays that of auto.
    void failoverOrder_data() {
        QTest::addColumn<QString>("selection");
        QTest::addColumn<QString>("order");
        QTest::newRow("auto") << "auto"
                              << "hy2,anytls,tuic,vless_reality,vless_httpupgrade,vless_ws,trojan_ws";
        QTest::newRow("tuic first") << "tuic"
                                    << "tuic,hy2,anytls,vless_reality,vless_httpupgrade,vless_ws,trojan_ws";
        QTest::newRow("last key first")
            << "trojan_ws"
            << "trojan_ws,hy2,anytls,tuic,vless_reality,vless_httpupgrade,vless_ws";
        QTest::newRow("unknown choice is auto")
            << "wireguard"
            << "hy2,anytls,tuic,vless_reality,vless_httpupgrade,vless_ws,trojan_ws";
        QTest::newRow("empty is auto")
            << ""
            << "hy2,anytls,tuic,vless_reality,vless_httpupgrade,vless_ws,trojan_ws";
    }
    void failoverOrder() {
        QFETCH(QString, selection);
        QFETCH(QString, order);
        QCOMPARE(endpointOrder::protocolFailoverOrder(selection), list(order));
    }

    // Transport position first, then priority; equal in both keeps the profile's order; unknown last.
    void ordering_data() {
        QTest::addColumn<QString>("selection");
        QTest::addColumn<QString>("expected");
        // In auto order hy2-b (priority 0) comes before hy2-a (priority 10), so the lower number
        // wins within a transport. The reality endpoint has 5 and still follows both, because
        // transport counts first. "odd" has 0 and ends last, as its transport is not in the order.
        QTest::newRow("auto") << "auto"
                              << "hy2-b,hy2-a,reality,ws-10,ws-10b,trojan,odd";
        QTest::newRow("selected ws") << "vless_ws"
                                     << "ws-10,ws-10b,hy2-b,hy2-a,reality,trojan,odd";
        // Choosing a transport that no endpoint has gives the same result as auto, not an empty
        // list.
        QTest::newRow("selected key absent") << "tuic"
                                             << "hy2-b,hy2-a,reality,ws-10,ws-10b,trojan,odd";
    }
    void ordering() {
        QFETCH(QString, selection);
        QFETCH(QString, expected);
        const QString node = QStringLiteral("203.0.113.1");
        // Given deliberately out of order. ws-10 and ws-10b share transport and priority, so their
        // order in the result shows that sorting keeps the order of the input.
        const QList<VpnEndpoint> endpoints = {
            ProfileBuilder::makeEndpoint(QStringLiteral("odd"), node, QStringLiteral("wireguard"), 0),
            ProfileBuilder::makeEndpoint(QStringLiteral("trojan"), node, QStringLiteral("trojan_ws"), 0),
            ProfileBuilder::makeEndpoint(QStringLiteral("ws-10"), node, QStringLiteral("vless_ws"), 10),
            ProfileBuilder::makeEndpoint(QStringLiteral("hy2-a"), node, QStringLiteral("hy2"), 10),
            ProfileBuilder::makeEndpoint(QStringLiteral("ws-10b"), node, QStringLiteral("vless_ws"), 10),
            ProfileBuilder::makeEndpoint(QStringLiteral("reality"), node, QStringLiteral("vless_reality"), 5),
            ProfileBuilder::makeEndpoint(QStringLiteral("hy2-b"), node, QStringLiteral("hy2"), 0),
        };
        QCOMPARE(ids(endpointOrder::orderedEndpointsForProtocol(endpoints, selection)), list(expected));
        QVERIFY(endpointOrder::orderedEndpointsForProtocol({}, selection).isEmpty());
    }

    void labelsAndBest() {
        const auto ep = ProfileBuilder::makeEndpoint(QStringLiteral("primary"), QStringLiteral("203.0.113.1"),
                                                     QStringLiteral("hy2"), 3);
        // The label uses the long transport name, hysteria2, although the endpoint was built with
        // the key hy2. It takes a pointer or an optional, and an empty optional gives "-".
        QCOMPARE(endpointOrder::endpointLabel(&ep), QStringLiteral("primary/hysteria2"));
        QCOMPARE(endpointOrder::endpointLabel(std::optional<VpnEndpoint>()), QStringLiteral("-"));
        const auto a =
            ProfileBuilder::makeEndpoint(QStringLiteral("a"), QStringLiteral("x"), QStringLiteral("hy2"), 5);
        const auto b =
            ProfileBuilder::makeEndpoint(QStringLiteral("b"), QStringLiteral("x"), QStringLiteral("hy2"), 2);
        const auto c =
            ProfileBuilder::makeEndpoint(QStringLiteral("c"), QStringLiteral("x"), QStringLiteral("hy2"), 2);
        // The lowest number is the highest priority: b and c with 2 beat a with 5, and of two
        // equals the first in the list is taken. An empty list gives no endpoint.
        QCOMPARE(endpointOrder::highestPriorityEndpoint({a, b, c})->id(), QStringLiteral("b"));
        QVERIFY(!endpointOrder::highestPriorityEndpoint({}));
    }

    // The manual node goes first, then the last working one, then the rest in list order. With
    // last C and manual B, the list A,B,C,D becomes B,C,A,D. A node that is both appears once, and
    // a node outside the list is left out.
    void candidateChain_data() {
        QTest::addColumn<QString>("lastWorking");
        QTest::addColumn<QString>("manual");
        QTest::addColumn<QString>("chain");
        QTest::newRow("manual, last, rest") << "C"
                                            << "B"
                                            << "B,C,A,D";
        QTest::newRow("same manual and last") << "B"
                                              << "B"
                                              << "B,A,C,D";
        QTest::newRow("strangers dropped") << "X"
                                           << "Y"
                                           << "A,B,C,D";
        QTest::newRow("none") << ""
                              << ""
                              << "A,B,C,D";
    }
    // The call takes the last working node before the manual one, the reverse of their places in
    // the chain. Both have the same type, so the compiler would not notice a swap.
    void candidateChain() {
        QFETCH(QString, lastWorking);
        QFETCH(QString, manual);
        QFETCH(QString, chain);
        QCOMPARE(
            NodeSelection::candidateChain(opt(lastWorking), opt(manual), list(QStringLiteral("A,B,C,D"))),
            list(chain));
    }

    // Nodes A, B, C by priority; blocked = open breaker, avoided = ping mark or blocked.
    void startNode_data() {
        // The rows follow the order of choice: a listed manual node that is fresh, then a manual
        // node that is not avoided, then the last working one, then the first usable by priority.
        // If all are avoided, the candidate chain decides. manualUnreachable is true only where an
        // avoided manual node gave way to a usable one.
        QTest::addColumn<QString>("blocked");
        QTest::addColumn<QString>("pingMarked");
        QTest::addColumn<QString>("lastWorking");
        QTest::addColumn<bool>("manualFresh");
        QTest::addColumn<QString>("manual");
        QTest::addColumn<QString>("node");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("manualUnreachable");
        QTest::newRow("priority") << ""
                                  << ""
                                  << "" << false << ""
                                  << "A"
                                  << "priority" << false;
        QTest::newRow("usable manual") << ""
                                       << ""
                                       << "C" << false << "B"
                                       << "B"
                                       << "manual" << false;
        // A fresh manual choice is taken even with its breaker open. The next row has the same
        // breaker without the fresh flag, and there the choice moves on to the last working node.
        QTest::newRow("fresh manual behind a breaker") << "B"
                                                       << ""
                                                       << "" << true << "B"
                                                       << "B"
                                                       << "manual_fresh" << false;
        QTest::newRow("blocked manual gives way to last working") << "B"
                                                                  << ""
                                                                  << "C" << false << "B"
                                                                  << "C"
                                                                  << "lastWorking" << true;
        QTest::newRow("ping-marked manual gives way to priority") << ""
                                                                  << "B"
                                                                  << "" << false << "B"
                                                                  << "A"
                                                                  << "priority" << true;
        QTest::newRow("last working avoided") << ""
                                              << "C"
                                              << "C" << false << ""
                                              << "A"
                                              << "priority" << false;
        QTest::newRow("first usable by priority") << "A"
                                                  << "B"
                                                  << "" << false << ""
                                                  << "C"
                                                  << "priority" << false;
        // The manual node is fresh here, but freshness does not help a node that is not in the
        // list, and it is not reported as unreachable either.
        QTest::newRow("stranger manual and last count as none") << ""
                                                                << ""
                                                                << "X" << true << "Y"
                                                                << "A"
                                                                << "priority" << false;
        QTest::newRow("all blocked: manual first") << "A,B,C"
                                                   << ""
                                                   << "C" << false << "B"
                                                   << "B"
                                                   << "allUnreachable" << false;
        QTest::newRow("all blocked: last working next") << "A,B,C"
                                                        << ""
                                                        << "C" << false << ""
                                                        << "C"
                                                        << "allUnreachable" << false;
        QTest::newRow("all blocked: first by priority") << "A,B,C"
                                                        << ""
                                                        << "" << false << ""
                                                        << "A"
                                                        << "allUnreachable" << false;
        QTest::newRow("all ping-marked: the chain's first") << ""
                                                            << "A,B,C"
                                                            << "C" << false << "B"
                                                            << "B"
                                                            << "allUnreachable" << false;
        // The chain is B,A,C. B heads it but is behind a breaker, while A has only a ping mark, so
        // A is taken. If all are blocked, as in the rows above, the head of the chain is used
        // after all.
        QTest::newRow("ping mark preferred over a breaker") << "B"
                                                            << "A,C"
                                                            << "" << false << "B"
                                                            << "A"
                                                            << "allUnreachable" << false;
    }
    void startNode() {
        QFETCH(QString, blocked);
        QFETCH(QString, pingMarked);
        QFETCH(QString, lastWorking);
        QFETCH(bool, manualFresh);
        QFETCH(QString, manual);
        QFETCH(QString, node);
        QFETCH(QString, reason);
        QFETCH(bool, manualUnreachable);
        const QStringList blockedNodes = list(blocked);
        const QStringList marked = list(pingMarked);
        auto isBlocked = [&](const QString& n) { return blockedNodes.contains(n); };
        // Avoided has to include blocked: a node with an open breaker and no ping mark must not
        // pass as usable.
        auto isAvoided = [&](const QString& n) { return blockedNodes.contains(n) || marked.contains(n); };
        const auto choice = NodeSelection::chooseStartNode(
            isBlocked, isAvoided, opt(lastWorking), manualFresh, opt(manual), list(QStringLiteral("A,B,C")));
        // QVERIFY leaves the test when it fails, so the lines below do not read from an empty
        // choice.
        QVERIFY(choice);
        QCOMPARE(choice->nodeIp, node);
        QCOMPARE(logName(choice->reason), reason);
        QCOMPARE(choice->manualUnreachable, manualUnreachable);
    }

    // With no nodes listed, even a fresh manual node that nothing avoids yields no choice, since a
    // node outside the list counts as none.
    void noNodesNoChoice() {
        auto none = [](const QString&) { return false; };
        QVERIFY(
            !NodeSelection::chooseStartNode(none, none, QStringLiteral("A"), true, QStringLiteral("A"), {}));
    }

    // Probe answers per node as "<node>:<up|down|none|slow|throw>"; slow answers after the limit.
    void probeWaves_data() {
        // Nodes are probed two at a time. Both probes of a wave run side by side, so a wave of 200
        // ms answers takes 200 ms and not 400, and two waves take 400 ms.
        QTest::addColumn<QString>("answers");
        QTest::addColumn<QString>("decidedOn"); // decided once this node answered up
        QTest::addColumn<QString>("probed");
        QTest::addColumn<QString>("results");
        QTest::addColumn<qint64>("elapsed");
        // E is among the probed nodes, so the third wave does start; the cap on the whole run ends
        // it at 2500 ms, before its own limit is over.
        QTest::newRow("five time out: the cap drops the third wave") << "A:slow,B:slow,C:slow,D:slow,E:slow"
                                                                     << ""
                                                                     << "A,B,C,D,E"
                                                                     << "" << qint64(2500);
        // A decides the run, yet B's answer from the same wave is still reported. C belongs to the
        // next wave and is not called at all.
        QTest::newRow("first wave decides") << "A:up,B:down,C:up"
                                            << "A"
                                            << "A,B"
                                            << "A:1,B:0" << qint64(200);
        QTest::newRow("second wave decides") << "A:down,B:down,C:up,D:down"
                                             << "C"
                                             << "A,B,C,D"
                                             << "A:0,B:0,C:1,D:0" << qint64(400);
        // A missing answer and an exception both leave the node without a result, which differs
        // from "down" and its 0. Neither stops the run: C is still probed in the second wave.
        QTest::newRow("no answers and throws are no results") << "A:none,B:throw,C:up"
                                                              << ""
                                                              << "A,B,C"
                                                              << "C:1" << qint64(400);
        QTest::newRow("odd count, last wave of one") << "A:down,B:down,C:down"
                                                     << ""
                                                     << "A,B,C"
                                                     << "A:0,B:0,C:0" << qint64(400);
    }
    void probeWaves() {
        QFETCH(QString, answers);
        QFETCH(QString, decidedOn);
        QFETCH(QString, probed);
        QFETCH(QString, results);
        QFETCH(qint64, elapsed);
        VirtualTime time;
        QHash<QString, QString> script;
        QStringList targets;
        for (const QString& pair : list(answers)) {
            const auto parts = pair.split(u':');
            script.insert(parts[0], parts[1]);
            targets << parts[0];
        }
        QStringList calls;
        QStringList got;
        // The node is taken by value because a coroutine goes on after its first co_await, when a
        // referenced argument might be gone. The captures are references to locals of this test,
        // so those must outlive the probes.
        NodeReachabilityProbe::Probe probe = [&](QString node,
                                                 Millis limit) -> QCoro::Task<std::optional<bool>> {
            // Noted before the sleep, so calls holds the order in which probes start, with or
            // without an answer.
            calls << node;
            const QString what = script.value(node);
            // A slow node sleeps for the full limit it was handed, so the test need not know that
            // limit; all others take 200 ms.
            co_await time.sleep(what == QLatin1String("slow") ? limit : 200ms);
            if (what == QLatin1String("throw"))
                throw std::runtime_error("probe failed");
            if (what == QLatin1String("up") || what == QLatin1String("down"))
                co_return what == QLatin1String("up");
            co_return std::nullopt;
        };
        std::function<void(const QString&, bool)> onResult = [&](const QString& node, bool ok) {
            got << node + (ok ? QStringLiteral(":1") : QStringLiteral(":0"));
        };
        // Reads the results gathered so far, so it turns true only after onResult has been called
        // for that node. With decidedOn empty it stays false, and the run goes on through its
        // waves or to the cap.
        std::function<bool()> decided = [&] {
            return !decidedOn.isEmpty() && got.contains(decidedOn + QStringLiteral(":1"));
        };
        auto done = capture(NodeReachabilityProbe::run(time, decided, targets, onResult, probe));
        // The 5 s bound lies above the longest expected run of 2.5 s, so a run that does not end
        // fails the test instead of hanging it.
        QVERIFY(time.advanceUntil([&] { return done->done; }, 5s));
        // Virtual time starts at zero in this test, so the reading is the length of the run.
        QCOMPARE(time.monotonic().count(), elapsed);
        QCOMPARE(calls, list(probed));
        QCOMPARE(got, list(results));
        time.advance(5s); // late answers stay dropped
        QCOMPARE(got, list(results));
    }

    // A run that is already decided, or has no targets, must finish at once: time is not advanced
    // here, so a run that waits for something would not be done.
    void probeSkipsWhenDecidedOrEmpty() {
        VirtualTime time;
        int calls = 0;
        // Answers without sleeping, so a run that did probe could also finish at once. Only the
        // call count tells the two apart.
        NodeReachabilityProbe::Probe probe = [&](QString, Millis) -> QCoro::Task<std::optional<bool>> {
            ++calls;
            co_return true;
        };
        std::function<void(const QString&, bool)> onResult = [](const QString&, bool) {};
        auto decided = capture(NodeReachabilityProbe::run(
            time, [] { return true; }, {QStringLiteral("A")}, onResult, probe));
        auto empty = capture(NodeReachabilityProbe::run(
            time, [] { return false; }, {}, onResult, probe));
        QVERIFY(decided->done && empty->done);
        QCOMPARE(calls, 0);
        // A timer for the overall cap set up before these checks would still be pending here.
        QCOMPARE(time.pendingTimers(), 0);
    }
};

QTEST_GUILESS_MAIN(NodeSelectionTest)
#include "test_node_selection.moc"
