// The pure failover choices: path keys, cause words and the order in which the next path is picked.

#include "engine/failover_plan.h"
#include "support/profile_builder.h"

#include <QTest>

using namespace tavrin;
using namespace tavrin::testing;

namespace {

// Table-driven checks of three static helpers that take all their inputs as arguments. Qt Test
// runs each slot once per row of the matching _data slot, so a new case needs a row and no new
// code. The addresses double as node identities: two endpoints with the same address are two paths
// of one node. The selection test builds a fixed endpoint list, turns the tried ids into keys, and
// compares the id that comes back with the expected one.
const QString kA = QStringLiteral("203.0.113.1");
const QString kB = QStringLiteral("203.0.113.2");
const QString kC = QStringLiteral("203.0.113.3");

// Passes the endpoint id in the transport slot, so the middle part of the key is the id and
// endpoints with different ids get different keys. The same function must build the tried list and
// be handed to next(), or tried paths would not be recognised.
QString keyOf(const VpnEndpoint& e) {
    return FailoverPlan::pathKey(e, e.id());
}

} // namespace

class FailoverPlanTest : public QObject {
    Q_OBJECT

private slots:
    // Column names and types must match the QFETCH calls in pathKey(). The expected key is
    // address, transport and port joined by bars.
    void pathKey_data() {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("transport");
        QTest::addColumn<QString>("key");
        // The spaces around the link must not stop port 8443 from being read.
        QTest::newRow("link port") << " vless://u@203.0.113.1:8443?security=tls "
                                   << "vless_ws"
                                   << "203.0.113.1|vless_ws|8443";
        QTest::newRow("no port in the link") << "vless://u@203.0.113.1?security=tls"
                                             << "vless_ws"
                                             << "203.0.113.1|vless_ws|0";
        // The null QString becomes nullopt in the test body, and the key then falls back to the
        // protocol field, vless.
        QTest::newRow("no transport: the protocol")
            << "vless://u@203.0.113.1:443" << QString() << "203.0.113.1|vless|443";
        // The address still appears, so it comes from the endpoint and not from the link; only the
        // port drops to 0.
        QTest::newRow("empty link") << ""
                                    << "trojan_ws"
                                    << "203.0.113.1|trojan_ws|0";
    }
    void pathKey() {
        QFETCH(QString, link);
        QFETCH(QString, transport);
        QFETCH(QString, key);
        VpnEndpoint::Fields f = ProfileBuilder::makeEndpoint("x", kA, "vless_ws", 10).fields();
        f.configLink = link;
        // Differs from the vless_ws given to the builder, so the fallback row shows which value is
        // used.
        f.protocol = QStringLiteral("vless");
        const std::optional<QString> t =
            transport.isNull() ? std::nullopt : std::optional<QString>(transport);
        QCOMPARE(FailoverPlan::pathKey(VpnEndpoint(f), t), key);
    }

    void failureCause_data() {
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("cause");
        QTest::newRow("null") << QString() << "unknown";
        // Gives the same word as no reason at all, since the text names no specific cause.
        QTest::newRow("hard failure") << "health_hard_failure"
                                      << "unknown";
        QTest::newRow("exit timeout") << "native_start_exit_timeout"
                                      << "timeout";
        QTest::newRow("start false") << "native_start_returned_false"
                                     << "start_failed";
        QTest::newRow("switch threw") << "manual_switch_threw"
                                      << "core_start_threw";
        QTest::newRow("error event") << "native_error_event"
                                     << "core_error";
        QTest::newRow("not running") << "native_not_running"
                                     << "core_not_running";
        QTest::newRow("wrong exit") << "unexpected_public_ip"
                                    << "wrong_exit";
        QTest::newRow("auth") << "auth_failure"
                              << "auth";
        QTest::newRow("probe in flight") << "probe_in_flight"
                                         << "probe_local";
        QTest::newRow("stop") << "same_server_failover_stop_not_confirmed"
                              << "switch_local";
        // A reason with no word of its own ends as probe_error, while a missing one ends as
        // unknown.
        QTest::newRow("other") << "tls_alert"
                               << "probe_error";
        // Upper case is not folded, so this misses the timeout cause and lands in the fallback.
        QTest::newRow("case matters") << "HTTP_TIMEOUT"
                                      << "probe_error";
    }
    void failureCause() {
        QFETCH(QString, reason);
        QFETCH(QString, cause);
        const std::optional<QString> r = reason.isNull() ? std::nullopt : std::optional<QString>(reason);
        QCOMPARE(FailoverPlan::failureCauseOf(r), cause);
    }

    // Anchor node's untried paths first; then other nodes, avoided last, by best priority, by appearance.
    void next_data() {
        QTest::addColumn<QString>("anchor");
        QTest::addColumn<QStringList>("tried");
        QTest::addColumn<QStringList>("blocked");
        QTest::addColumn<QStringList>("avoided");
        QTest::addColumn<QString>("next");
        // Endpoints in list order: a1(30) a2(31) b1(20) c1(20) c2(5) b2(40)
        QTest::newRow("anchor's second path")
            << kA << QStringList{"a1"} << QStringList{} << QStringList{} << "a2";
        // Lower numbers win. Node C ranks by its best path, c2 at 5, ahead of B at 20, but the
        // path returned is c1, the first of C in list order.
        QTest::newRow("best priority among the others")
            << kA << QStringList{"a1", "a2"} << QStringList{} << QStringList{} << "c1";
        QTest::newRow("avoided node last")
            << kA << QStringList{"a1", "a2"} << QStringList{} << QStringList{kC} << "b1";
        // Blocking overrides the anchor's head start, so a2 is passed over although it is untried.
        QTest::newRow("blocked anchor with untried paths")
            << kA << QStringList{"a1"} << QStringList{kA} << QStringList{} << "c1";
        QTest::newRow("blocked node skipped")
            << kA << QStringList{"a1", "a2"} << QStringList{kC} << QStringList{} << "b1";
        QTest::newRow("node's remaining path")
            << kA << QStringList{"a1", "a2", "c1", "c2", "b1"} << QStringList{} << QStringList{} << "b2";
        QTest::newRow("no anchor: the anchor is just another node")
            << QString() << QStringList{} << QStringList{} << QStringList{} << "c1";
        QTest::newRow("everything tried")
            << kA << QStringList{"a1", "a2", "b1", "b2", "c1", "c2"} << QStringList{} << QStringList{} << "-";
        // Blocking excludes a node outright, whereas avoiding only moves it back, so nothing is
        // left here.
        QTest::newRow("every other node blocked")
            << kA << QStringList{"a1", "a2"} << QStringList{kB, kC} << QStringList{} << "-";
    }
    void next() {
        QFETCH(QString, anchor);
        QFETCH(QStringList, tried);
        QFETCH(QStringList, blocked);
        QFETCH(QStringList, avoided);
        QFETCH(QString, next);
        const QList<VpnEndpoint> list = {
            ProfileBuilder::makeEndpoint("a1", kA, "vless_ws", 30),
            ProfileBuilder::makeEndpoint("a2", kA, "hy2", 31),
            ProfileBuilder::makeEndpoint("b1", kB, "vless_ws", 20),
            ProfileBuilder::makeEndpoint("c1", kC, "vless_ws", 20),
            ProfileBuilder::makeEndpoint("c2", kC, "hy2", 5),
            ProfileBuilder::makeEndpoint("b2", kB, "hy2", 40),
        };
        // Keys are collected in list order, not in the order of the tried column.
        QStringList triedKeys;
        for (const VpnEndpoint& e : list)
            if (tried.contains(e.id()))
                triedKeys << keyOf(e);
        // Both predicates receive a node address. They capture the fetched lists by reference,
        // which is fine while those locals outlive the call.
        const auto result = FailoverPlan::next(
            anchor.isEmpty() ? std::nullopt : std::optional<QString>(anchor), triedKeys,
            [&](const QString& n) { return blocked.contains(n); },
            [&](const QString& n) { return avoided.contains(n); }, list, keyOf);
        // The dash stands for no result and must not be used as an endpoint id.
        QCOMPARE(result ? result->id() : QStringLiteral("-"), next);
    }
};

// Runs with a QCoreApplication, so no display is needed. The moc include has to follow because the
// Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(FailoverPlanTest)
#include "test_failover_plan.moc"
