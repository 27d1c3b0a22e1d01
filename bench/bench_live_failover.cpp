// Live failover on the whole road: the engine over the real runtime with its own core in system-proxy
// mode, one endpoint per node, connected through node A; A's v2ray is killed with SIGKILL at a moment
// drawn evenly from 0 to 40 s after `connected`, and the time runs until the engine is `connected`
// again on node B. Each run is split by the engine's own lines:
//   detect_ms  the kill -> "failover started" (the runtime's watchdog "error" word or two failed live
//              checks)
//   stop_ms    -> "selected endpoint=" of B (A's tunnel stopped, the failure recorded, B planned)
//   start_ms   -> `connected` on B (B's start and its readiness check)
// Needs the test internet: outside it the program runs itself inside tests/e2e/test_internet (root).
//
//   build/dev/bench/bench_live_failover --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include "core/async.h"
#include "platform/data_protection.h"
#include "platform/windows_command_emulator.h"
#include "services/preference_store.h"
#include "support/two_node_engine.h"
#include "support/tunnel_nodes.h"

#include "test_internet_reexec.h"
#include "whole_road.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;

namespace {

const QString kA = QStringLiteral("203.0.113.1");
const QString kB = QStringLiteral("203.0.113.2");
constexpr int kKillWindowMs = 40000;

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

// One run's machine, nodes, runtime and engine.
struct Rig {
    QTemporaryDir dir;
    WindowsCommandEmulator emulator{dir.filePath("machine.json")};
    PreferenceStore store{dir.filePath("preferences.json")};
    V2rayNode nodeA{V2rayNode::Vless, kA};
    V2rayNode nodeB{V2rayNode::Vless, kB};
    std::unique_ptr<TwoNodeEngine> road;

    Rig() {
        if (nodeA.started() && nodeB.started())
            road = std::make_unique<TwoNodeEngine>(dir.path(), emulator, store, nodeA, nodeB);
    }
    ~Rig() {
        if (!road)
            return;
        try {
            bench::finish(road->engine().disconnect(), 30s);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "bench_live_failover: %s\n", error.what());
        }
    }
};

void failoverOnce(benchmark::State& state) {
    Rig rig;
    if (!rig.road) {
        state.SkipWithError("a node did not start");
        return;
    }
    TwoNodeEngine& road = *rig.road;
    startDetached(road.engine().connect(), QStringLiteral("bench_connect"));
    if (!waitFor([&] { return road.connectedOn(kA); }, 40000)) {
        state.SkipWithError("no connection through A");
        return;
    }
    const int killAfter = int(QRandomGenerator::global()->bounded(kKillWindowMs + 1));
    pause(killAfter);
    if (!road.connectedOn(kA)) {
        state.SkipWithError("the tunnel through A dropped before the kill");
        return;
    }
    const qint64 killed = road.now();
    rig.nodeA.kill();
    if (!waitFor([&] { return road.connectedOn(kB); }, 60000)) {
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

void BM_LiveFailoverAfterNodeKill(benchmark::State& state) {
    for (auto _ : state) {
        try {
            failoverOnce(state);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
        }
    }
}

BENCHMARK(BM_LiveFailoverAfterNodeKill)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    if (!tavrin::bench::runInsideTestInternet(argc, argv))
        return 1;
    tavrin::bench::useBuildTreePrograms();
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    setDataProtectionKeyFile(dir.filePath(QStringLiteral("dp.key")));
    PreferenceStore::useDirectory(dir.filePath(QStringLiteral("process")));
    benchmark::Initialize(&argc, argv);
    {
        TraceProcess trace;
        if (!trace.started())
            std::fprintf(stderr, "bench_live_failover: the trace service did not start\n");
        benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
    return 0;
}
