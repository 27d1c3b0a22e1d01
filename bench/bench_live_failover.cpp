// Live failover on the whole road: the signed-in engine over the real runtime, one endpoint per node,
// connected through node A; A's v2ray is killed with SIGKILL at a moment drawn evenly from 0 to 40 s
// after `connected`, and the time runs until the engine is `connected` again on node B. The cases:
//   own_core   the runtime's own core in system-proxy mode (no core service installed): the runtime's
//              watchdog (its exit check every 8 s) or two failed live checks 5 s apart see the kill
//   service    the core under the core service (TUN mode), where the runtime has no watchdog: only two
//              failed live checks 5 s apart see it
// Each run is split by the engine's own lines:
//   detect_ms   the kill -> "failover started" (the watchdog's "error" word or the second failed check)
//   stop_ms     -> "selected endpoint=" of B (A's tunnel stopped, the failure recorded, B planned)
//   start_ms    -> `connected` on B (B's start and its readiness check)
//   kill_at_s   when after `connected` A was killed
//   by_watchdog 1 when the runtime's "error" word came first
// The time of a case is its median over the repetitions; "max" is its slowest run.
// Needs the test internet: outside it the program runs itself inside tests/e2e/test_internet (root).
//
//   build/release/bench/bench_live_failover --benchmark_repetitions=10
//   --benchmark_report_aggregates_only=true
//   (--benchmark_filter=/service for the service case alone)

#include "runtime/windows_vpn_service.h"
#include "support/address_plan.h"
#include "support/road_engine.h"
#include "support/tunnel_nodes.h"

#include "whole_road.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

const QString kA = plan::node(1);
const QString kB = plan::node(2);
constexpr int kKillWindowMs = 40000;

enum class Core { own, service };

// What every run shares: the provider stand-in, the trace service, and the core service once a case
// asks for it.
struct Road {
    RoadPeers peers;
    std::unique_ptr<RoadService> service;
    bool ready() const { return peers.started(); }
    QString error() const { return peers.error(); }
};

Road* gRoad = nullptr;

// Runs the event loop until pred holds or limitMs passes; whether it held.
bool waitFor(const std::function<bool()>& pred, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (pred() || clock.elapsed() >= limitMs)
            loop.quit();
    });
    poll.start(5);
    if (!pred())
        loop.exec();
    return pred();
}

void pause(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void failoverOnce(benchmark::State& state, Core core) {
    V2rayNode nodeA(V2rayNode::Vless, kA), nodeB(V2rayNode::Vless, kB);
    if (!nodeA.started() || !nodeB.started()) {
        state.SkipWithError("a node did not start");
        return;
    }
    gRoad->peers.provider.seedProfile({nodeA.link(), nodeB.link()});
    RoadEngine road(RoadEngine::Options{core == Core::service ? gRoad->service.get() : nullptr});
    struct Disconnect {
        RoadEngine& road;
        ~Disconnect() {
            try {
                bench::finish(road.engine().disconnect(), 30s);
            } catch (const std::exception& error) {
                std::fprintf(stderr, "bench_live_failover: the disconnect: %s\n", error.what());
            }
        }
    } disconnect{road};

    capture(road.engine().connect());
    if (!waitFor([&] { return road.connectedOn(kA); }, 40000)) {
        std::fprintf(stderr, "%s\n", qPrintable(road.transcript()));
        state.SkipWithError("no connection through A");
        return;
    }
    if (road.backend().coreViaService() != (core == Core::service)) {
        state.SkipWithError("the tunnel runs in the other core mode");
        return;
    }
    const int killAfter = int(QRandomGenerator::global()->bounded(kKillWindowMs + 1));
    pause(killAfter);
    if (!road.connectedOn(kA)) {
        state.SkipWithError("the tunnel through A dropped before the kill");
        return;
    }
    const qint64 killed = road.now();
    nodeA.kill();
    if (!waitFor([&] { return road.connectedOn(kB); }, 60000)) {
        std::fprintf(stderr, "%s\n", qPrintable(road.transcript()));
        state.SkipWithError("no failover to B");
        return;
    }
    const qint64 onB = road.now();
    const auto detected = road.lineAt(QStringLiteral("failover started from="), killed);
    const auto planned =
        detected ? road.lineAt(QStringLiteral("selected endpoint=n2-"), *detected) : std::nullopt;
    if (!detected || !planned) {
        state.SkipWithError("the failover lines are missing");
        return;
    }
    state.SetIterationTime(double(onB - killed) / 1000.0);
    state.counters["kill_at_s"] = killAfter / 1000.0;
    state.counters["detect_ms"] = double(*detected - killed);
    state.counters["stop_ms"] = double(*planned - *detected);
    state.counters["start_ms"] = double(onB - *planned);
    state.counters["by_watchdog"] = road.lineAt(QStringLiteral("native status event=error"), killed) ? 1 : 0;
}

void BM_LiveFailoverAfterNodeKill(benchmark::State& state, Core core) {
    if (!gRoad || !gRoad->ready()) {
        state.SkipWithError("the road is not up");
        return;
    }
    if (core == Core::service && !gRoad->service) {
        gRoad->service = std::make_unique<RoadService>();
        if (!gRoad->service->started())
            std::fprintf(stderr, "bench_live_failover: %s\n", qPrintable(gRoad->service->error()));
    }
    if (core == Core::service && !gRoad->service->started()) {
        state.SkipWithError("the core service is not up");
        return;
    }
    for (auto _ : state) {
        try {
            failoverOnce(state, core);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
        }
    }
}

double slowest(const std::vector<double>& runs) {
    return runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end());
}

BENCHMARK_CAPTURE(BM_LiveFailoverAfterNodeKill, own_core, Core::own)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("max", slowest);
BENCHMARK_CAPTURE(BM_LiveFailoverAfterNodeKill, service, Core::service)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("max", slowest);

} // namespace

int main(int argc, char** argv) {
    // The engine's debug console would bury the table; a failed run prints its own transcript.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=false\ndefault.info=false"));
    return tavrin::bench::wholeRoadMain(argc, argv, gRoad, "bench_live_failover");
}
