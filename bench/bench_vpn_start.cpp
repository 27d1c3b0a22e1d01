// Time from WindowsVpnService::startVpn to true in system-proxy mode on the whole road (the stand-in
// core behind the emulated system proxy, a v2ray node, the trace service answering the exit check),
// and what it is made of, read from the session log's stamps (millisecond resolution):
//   setup_ms        start -> routing_mode= (serial chain, cleanup, log file, preferences)
//   service_core_ms -> core_integrity_check= (the service's pipe asked, the core checked or copied)
//   admin_check_ms  -> tun_skipped_no_admin
//   proxy_on_ms     -> system_proxy_enabled=true
//   core_launch_ms  -> core_process_started=true (configuration written, process started)
//   exit_wait_ms    -> the allowed wait_ip line (the first probe's fixed pause, then the check)
//   accept_ms       -> true
// FreshBackend builds a backend in a new folder every time, so the core is hashed and copied each
// time; SameBackend keeps one, so only its first start copies and the later ones find it cached.
// The stop between starts is not timed. Needs the test internet: outside it the program runs itself
// inside tests/e2e/test_internet (root).
//
//   build/release/bench/bench_vpn_start --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include "platform/stand_in/windows_command_emulator.h"
#include "runtime/core_asset.h"
#include "runtime/windows_service_client.h"
#include "runtime/windows_vpn_service.h"
#include "services/preference_store.h"
#include "support/address_plan.h"
#include "support/capture.h"
#include "support/tunnel_nodes.h"

#include "whole_road.h"

#include <benchmark/benchmark.h>

#include <QDateTime>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;
using tavrin::bench::finish;

namespace {

// One backend with its own folder, emulated machine and preferences; no core service: its socket and
// its installer program do not exist, so the cascade goes on without a prompt.
struct Rig {
    QTemporaryDir dir;
    WindowsCommandEmulator emulator{dir.filePath("machine.json")};
    PreferenceStore store{dir.filePath("preferences.json")};
    std::unique_ptr<WindowsVpnService> backend;

    Rig() {
        WindowsVpnService::Options options;
        options.runner = &emulator;
        options.store = &store;
        options.runtimeDir = dir.filePath("vpn");
        options.bundledCoreProgram = qEnvironmentVariable("TAVRIN_CORE_PROGRAM");
        // The build's digest is the run folder's core's, which may be the real one.
        options.coreDigest = CoreAsset::fileDigest(options.bundledCoreProgram).value_or(QString());
        options.serviceClient = std::make_shared<WindowsServiceClient>(
            makeLocalSocketTransport(dir.filePath("none.sock")), &emulator, systemScheduler(),
            dir.filePath("missing/tavrin_vpn_service"));
        backend = std::make_unique<WindowsVpnService>(options);
        finish(backend->settled());
    }
    // Stops what a failed start left behind; a stop that hangs is given up on (the run is marked).
    ~Rig() {
        try {
            finish(backend->settled());
            finish(backend->stopVpn(), 30s);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "bench_vpn_start: %s\n", error.what());
        }
    }
};

struct Road {
    TraceProcess trace;
    V2rayNode node{V2rayNode::Vless, plan::node(1)};
    bool ready() const { return trace.started() && node.started(); }
    QString error() const { return node.error(); }
};

Road* gRoad = nullptr;
std::unique_ptr<Rig> gSharedRig;

// The stamp at the head of a session log line, in milliseconds since the epoch.
std::optional<qint64> stampOf(const QString& line) {
    const QDateTime time = QDateTime::fromString(line.left(23), QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    return time.isValid() ? std::optional<qint64>(time.toMSecsSinceEpoch()) : std::nullopt;
}

// The newest line holding marker, stamped no earlier than since.
std::optional<qint64> markerTime(const QStringList& lines, const QString& marker, qint64 since) {
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        if (!it->contains(marker))
            continue;
        const auto stamp = stampOf(*it);
        return stamp && *stamp >= since ? stamp : std::nullopt;
    }
    return std::nullopt;
}

struct Phase {
    const char* counter;
    QString marker; // the line that ends the phase; null for the start's own end
};
const Phase kPhases[] = {
    {"setup_ms", QStringLiteral("routing_mode=")},
    {"service_core_ms", QStringLiteral("core_integrity_check=")},
    {"admin_check_ms", QStringLiteral("tun_skipped_no_admin=true")},
    {"proxy_on_ms", QStringLiteral("system_proxy_enabled=true")},
    {"core_launch_ms", QStringLiteral("core_process_started=true")},
    {"exit_wait_ms", QStringLiteral("use_proxy=true got=%1 allowed=true").arg(plan::node(1))},
    {"accept_ms", QString()},
};

void timedStart(benchmark::State& state, Rig& rig) {
    rig.emulator.clearHistory();
    const qint64 startWall = QDateTime::currentMSecsSinceEpoch();
    const auto started = std::chrono::steady_clock::now();
    const bool ok = finish(rig.backend->startVpn(gRoad->node.link(), std::nullopt), 30s);
    const auto finished = std::chrono::steady_clock::now();
    const qint64 endWall = QDateTime::currentMSecsSinceEpoch();
    if (!ok) {
        state.SkipWithError("the start yielded false");
        return;
    }
    state.SetIterationTime(std::chrono::duration<double>(finished - started).count());

    const QStringList& lines = rig.backend->sessionLog().lines();
    qint64 previous = startWall;
    for (const Phase& phase : kPhases) {
        const auto at = phase.marker.isNull() ? endWall : markerTime(lines, phase.marker, previous);
        if (!at) {
            state.SkipWithError(("no log line " + phase.marker.toStdString()).c_str());
            return;
        }
        state.counters[phase.counter] = double(*at - previous);
        previous = *at;
    }
    // Each emulated command reads and rewrites the emulated machine's file under a lock.
    state.counters["commands"] = double(rig.emulator.history().size());
    state.counters["cached"] =
        markerTime(lines, QStringLiteral("core_integrity_check=cached"), startWall) ? 1 : 0;

    // Not part of the start: one more exit check through the running core, for comparison with the
    // first one inside exit_wait_ms.
    const auto recheck = std::chrono::steady_clock::now();
    if (finish(rig.backend->checkPublicIp()) != PublicIpCheckResult::address(gRoad->node.address())) {
        state.SkipWithError("the exit check after the start failed");
        return;
    }
    state.counters["recheck_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - recheck).count();

    if (!finish(rig.backend->stopVpn(), 30s))
        state.SkipWithError("the stop yielded false");
}

// A start that times out makes finish throw: the run goes on with this one marked.
void startOnce(benchmark::State& state, Rig& rig) {
    try {
        timedStart(state, rig);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

void BM_StartVpnFreshBackend(benchmark::State& state) {
    if (!gRoad || !gRoad->ready()) {
        state.SkipWithError("the node or the trace service is not up");
        return;
    }
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts the iterations
    for (auto _ : state) {
        Rig rig;
        startOnce(state, rig);
    }
}

void BM_StartVpnSameBackend(benchmark::State& state) {
    if (!gRoad || !gRoad->ready()) {
        state.SkipWithError("the node or the trace service is not up");
        return;
    }
    if (!gSharedRig)
        gSharedRig = std::make_unique<Rig>();
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts the iterations
    for (auto _ : state)
        startOnce(state, *gSharedRig);
}

// The service step alone as every start without an installed service meets it: no pipe, no installer.
void BM_AbsentServiceCheck(benchmark::State& state) {
    QTemporaryDir dir;
    WindowsCommandEmulator emulator(dir.filePath("machine.json"));
    WindowsServiceClient client(makeLocalSocketTransport(dir.filePath("none.sock")), &emulator,
                                systemScheduler(), dir.filePath("missing/tavrin_vpn_service"));
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts the iterations
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        if (finish(client.ensureInstalled())) {
            state.SkipWithError("an absent service counted as installed");
            return;
        }
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
    }
}

BENCHMARK(BM_AbsentServiceCheck)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartVpnFreshBackend)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartVpnSameBackend)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return tavrin::bench::wholeRoadMain(argc, argv, gRoad, "bench_vpn_start", [] { gSharedRig.reset(); });
}
