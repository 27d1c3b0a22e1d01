// The longest the event loop goes without a turn during a system-proxy start on the whole road (the
// stand-in core behind the system proxy, a v2ray node, the trace service): a 1 ms timer notes the
// largest gap between its ticks from startVpn to true. A frame is 16 ms; a longer stall is a frozen
// screen. The core file is padded to a real core's size (48 MB), so its digest and copy weigh as much
// as in the field. The Windows commands are answered from memory, so the emulator's own file work
// (which has no counterpart on Windows) stays out of the figure. busy_ms is the most CPU time the
// loop's thread spent between two ticks: on a loaded machine a gap can be the scheduler's alone.
//   NoService       no service installed: its socket and its installer program do not exist
//   SlowService     a stand-in service socket that answers every command after 400 ms and refuses
//                   START, so the start goes on to the own core as without a service
// Each iteration is a fresh backend in a fresh folder (the core is hashed and copied every time). The
// iteration time reported is the longest stall; needs the test internet (see bench_vpn_start).
//
//   build/dev/bench/bench_loop_stall --benchmark_repetitions=10 --benchmark_report_aggregates_only=true

#include "platform/command_runner.h"
#include "platform/system_programs.h"
#include "runtime/core_asset.h"
#include "runtime/windows_service_client.h"
#include "runtime/windows_vpn_service.h"
#include "service_pipe/service_pipe.h"
#include "services/preference_store.h"
#include "support/address_plan.h"
#include "support/capture.h"
#include "support/stand_in_service_socket.h"
#include "support/tunnel_nodes.h"

#include "whole_road.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <chrono>
#include <memory>
#include <stdexcept>

using namespace tavrin;
using namespace tavrin::testing;
using namespace std::chrono_literals;
using tavrin::bench::finish;

namespace {

constexpr qsizetype kCoreSize = qsizetype(48) * 1024 * 1024;

// reg.exe, powershell.exe and net.exe answered from memory: an empty proxy setting, every write
// accepted, not elevated.
class MemoryMachine final : public CommandRunner {
public:
    QCoro::Task<CommandResult> run(QString program, QStringList arguments, Millis, QStringList) override {
        CommandResult result;
        if (program == systemProgram(QStringLiteral("reg.exe")) &&
            arguments.value(0) == QLatin1String("query"))
            result.exitCode = 1;
        else if (program == systemProgram(QStringLiteral("net.exe")))
            result.exitCode = 2;
        co_return result;
    }
};

struct Road {
    TraceProcess trace;
    V2rayNode node{V2rayNode::Vless, plan::node(1)};
    QTemporaryDir dir;
    QString core = dir.filePath("sing-box");
    QString digest;

    Road() {
        // The stand-in core with padding after its image: it runs as before and weighs as a real one.
        QFile source(qEnvironmentVariable("TAVRIN_CORE_PROGRAM"));
        QFile padded(core);
        if (!source.open(QIODevice::ReadOnly) || !padded.open(QIODevice::WriteOnly))
            return;
        QByteArray bytes = source.readAll();
        bytes.append(QByteArray(kCoreSize - bytes.size(), '\0'));
        padded.write(bytes);
        padded.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        digest = CoreAsset::digestOf(bytes);
    }
    bool ready() const { return trace.started() && node.started() && !digest.isEmpty(); }
    QString error() const { return node.error(); }
};

Road* gRoad = nullptr;

void stallDuringStart(benchmark::State& state, bool withService) {
    if (!gRoad || !gRoad->ready()) {
        state.SkipWithError("the node, the trace service or the core is not up");
        return;
    }
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts the iterations
    for (auto _ : state) {
        QTemporaryDir dir;
        MemoryMachine machine;
        PreferenceStore store(dir.filePath("preferences.json"));
        std::unique_ptr<StandInServiceSocket> service;
        if (withService)
            service = std::make_unique<StandInServiceSocket>(
                dir.filePath("service.sock"), 400ms, [](const QString& line) -> std::optional<QByteArray> {
                    const auto reply = [](std::string_view word) {
                        return QByteArrayView(word).toByteArray() + '\n';
                    };
                    return line == QLatin1String(pipe::kPing)                   ? reply(pipe::kPong)
                           : line.startsWith(QLatin1String(pipe::kStartPrefix)) ? QByteArray("ERR refused\n")
                                                                                : reply(pipe::kOk);
                });
        WindowsVpnService::Options options;
        options.runner = &machine;
        options.store = &store;
        options.runtimeDir = dir.filePath("vpn");
        options.bundledCoreProgram = gRoad->core;
        options.coreDigest = gRoad->digest;
        options.serviceClient = std::make_shared<WindowsServiceClient>(
            makeLocalSocketTransport(dir.filePath(withService ? "service.sock" : "none.sock")), &machine,
            systemScheduler(), dir.filePath("missing/tavrin_vpn_service"));
        try {
            WindowsVpnService backend(options);
            finish(backend.settled());
            qint64 gap = 0, busy = 0;
            const bool ok = finish(backend.startVpn(gRoad->node.link(), std::nullopt), 60s, &gap, &busy);
            if (!ok) {
                state.SkipWithError("the start yielded false");
                return;
            }
            state.SetIterationTime(double(gap) / 1e6);
            state.counters["stall_ms"] = double(gap) / 1000;
            state.counters["busy_ms"] = double(busy) / 1000;
            finish(backend.stopVpn());
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
}

void BM_LoopStallNoService(benchmark::State& state) {
    stallDuringStart(state, false);
}
void BM_LoopStallSlowService(benchmark::State& state) {
    stallDuringStart(state, true);
}

BENCHMARK(BM_LoopStallNoService)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopStallSlowService)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    return tavrin::bench::wholeRoadMain(argc, argv, gRoad, "bench_loop_stall");
}
