// Time from VpnProvider::connect to the state connected on the whole road in system-proxy mode: a
// signed-in engine with the real runtime backend (its own stand-in core, no core service installed),
// the provider stand-in's profile merged with its signed manifest, two v2ray nodes A (node 1 of the address
// plan) and B (node 2), and the trace service answering the exit check. Every iteration is a fresh engine in
// a fresh sandbox (preferences, emulated machine, runtime folder, so the core is copied and hashed each time)
// that loads a fresh profile. What the time is made of comes from the engine's connect timing lines:
//   config_ms      the profile refresh (API and manifest)
//   probe_ms       routing mode, protocol and the pre-start TCP probe of the nodes
//   start_a_ms     the runtime start on A, when A was started (its exit budget in FailoverToB)
//   failover_ms    from A's failed start to B's start (the stop of A's core, the next path's plan)
//   start_ms       the runtime start that succeeded (core, proxy, the first exit probe's pause, check)
//   confirm_ms     from that start to connected (the engine's own readiness check)
// The cases:
//   BothUp         both nodes up, no last working node: started and confirmed on A
//   ProbePicksB    A's v2ray stopped (nothing listens), no last working node: the probe picks B
//   FailoverToB    A accepts connections and never answers, and is the last working node: started on
//                  A, which fails when its 6 s exit budget runs out, then B
// Needs the test internet: outside it the program runs itself inside tests/e2e/test_internet (root).
//
//   build/release/bench/bench_connect --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include "support/address_plan.h"
#include "support/road_engine.h"
#include "support/test_internet.h"
#include "support/tunnel_nodes.h"

#include "whole_road.h"

#include <QHash>
#include <QRegularExpression>

#include <memory>
#include <optional>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;
using tavrin::bench::finish;

namespace {

const QString kA = plan::node(1);
const QString kB = plan::node(2);

struct Road {
    RoadPeers peers;
    std::unique_ptr<V2rayNode> a = std::make_unique<V2rayNode>(V2rayNode::Vless, kA);
    V2rayNode b{V2rayNode::Vless, kB};
    // A is taken down by the later cases.
    bool ready() const { return peers.started() && (!a || a->started()) && b.started(); }
    QString error() const { return peers.error() + (a ? a->error() : QString()) + b.error(); }
};

Road* gRoad = nullptr;

enum class Case { bothUp, probePicksB, failoverToB };

// The milliseconds of each timing stage, in the order written ("config", "node_probe", ...), each
// stage once: a repeated one (a second "tunnel_start") is numbered ("tunnel_start#2").
QList<std::pair<QString, double>> timingStages(const QStringList& lines) {
    static const QRegularExpression form(QStringLiteral("^timing (\\S+) \\+(\\d+)ms "));
    QList<std::pair<QString, double>> stages;
    QHash<QString, int> seen;
    for (const QString& line : lines) {
        const auto match = form.match(line);
        if (!match.hasMatch())
            continue;
        QString stage = match.captured(1);
        if (const int n = ++seen[stage]; n > 1)
            stage += QLatin1Char('#') + QString::number(n);
        stages.push_back({stage, match.captured(2).toDouble()});
    }
    return stages;
}

double stageMs(const QList<std::pair<QString, double>>& stages, const QString& name) {
    for (const auto& [stage, ms] : stages)
        if (stage == name)
            return ms;
    return 0;
}

void connectOnce(benchmark::State& state, Case which) {
    RoadEngine road;
    if (which == Case::failoverToB)
        road.prefs().setString(QLatin1String(VpnProvider::kLastWorkingServerKey), kA);
    const auto started = std::chrono::steady_clock::now();
    finish(road.engine().connect(), 60s);
    const VpnState reached = finish(road.settled(60s), 65s);
    const auto finished = std::chrono::steady_clock::now();
    if (reached != VpnState::connected) {
        std::fprintf(stderr, "%s\n", qPrintable(road.transcript()));
        state.SkipWithError("the connect did not end connected");
        return;
    }
    const QString expected = which == Case::bothUp ? QStringLiteral("n1-vless") : QStringLiteral("n2-vless");
    if (road.engine().activeEndpoint()->id() != expected) {
        state.SkipWithError("connected on the wrong node");
        return;
    }
    state.SetIterationTime(std::chrono::duration<double>(finished - started).count());

    // Stages are the time since the previous mark: after A's failed start come "attempt_failed" and
    // B's "tunnel_start", which holds the stop of A's core, the plan and B's whole start.
    const auto stages = timingStages(road.logLines);
    static const QRegularExpression native(QStringLiteral("perf native_start_ms=(\\d+) .* result=true"));
    double startMs = 0;
    for (const QString& line : road.console.filter(QStringLiteral("perf native_start_ms=")))
        if (const auto match = native.match(line); match.hasMatch())
            startMs = match.captured(1).toDouble();
    state.counters["config_ms"] = stageMs(stages, QStringLiteral("config"));
    state.counters["probe_ms"] = stageMs(stages, QStringLiteral("node_probe"));
    if (which == Case::failoverToB) {
        state.counters["start_a_ms"] = stageMs(stages, QStringLiteral("tunnel_start"));
        state.counters["failover_ms"] = stageMs(stages, QStringLiteral("attempt_failed")) +
                                        stageMs(stages, QStringLiteral("tunnel_start#2")) - startMs;
    }
    state.counters["start_ms"] = startMs;
    state.counters["confirm_ms"] = stageMs(stages, QStringLiteral("connected"));

    finish(road.engine().disconnect(), 30s);
}

void run(benchmark::State& state, Case which) {
    if (!gRoad || !gRoad->ready()) {
        state.SkipWithError("the road is not up");
        return;
    }
    gRoad->peers.provider.seedProfile({gRoad->a ? gRoad->a->link() : absentNodeLink(kA), gRoad->b.link()});
    std::unique_ptr<TcpListeners> silentA;
    if (which != Case::bothUp)
        gRoad->a.reset(); // nothing listens on A's port now
    if (which == Case::failoverToB)
        silentA = std::make_unique<TcpListeners>(QStringList{kA});
    for (auto _ : state) {
        try {
            connectOnce(state, which);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
        }
    }
}

void BM_ConnectBothUp(benchmark::State& state) {
    run(state, Case::bothUp);
}
void BM_ConnectProbePicksB(benchmark::State& state) {
    run(state, Case::probePicksB);
}
void BM_ConnectFailoverToB(benchmark::State& state) {
    run(state, Case::failoverToB);
}

// In this order: the later cases take node A down.
BENCHMARK(BM_ConnectBothUp)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectProbePicksB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectFailoverToB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return tavrin::bench::wholeRoadMain(argc, argv, gRoad, "bench_connect");
}
