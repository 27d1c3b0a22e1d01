// A burst of 10,000 diagnostic log calls with recording on (every tenth an event line, so both files
// change): how long the calls hold the event loop, the longest single stall of the loop while the
// writes drain, and the time from the first call until both files hold their final rings.

#include "base/app_data.h"
#include "base/clock.h"
#include "services/diagnostic_log.h"
#include "services/preference_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>

using namespace tavrin;

namespace {

constexpr int kCalls = 10'000;

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QCoro::Task<void> markDone(QCoro::Task<void> task, bool* done) {
    co_await std::move(task);
    *done = true;
}

// Runs the event loop until task is done.
void finish(QCoro::Task<void> task) {
    bool done = false;
    auto runner = markDone(std::move(task), &done);
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// The longest time between two turns of the event loop while task runs (when given), and at least for
// spanNs.
qint64 longestLoopTurn(std::optional<QCoro::Task<void>> task, qint64 spanNs) {
    bool done = !task;
    std::optional<QCoro::Task<void>> runner;
    if (task)
        runner.emplace(markDone(std::move(*task), &done));
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer heartbeat; // a zero interval ticks once per loop turn
    heartbeat.setInterval(0);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    heartbeat.start();
    while (!done || clock.nsecsElapsed() < spanNs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return longest;
}

void BM_LogBurst(benchmark::State& state) {
    QTemporaryDir dir;
    setAppDataDirectory(dir.path());
    PreferenceStore::useDirectory(dir.path());
    const QString logPath = dir.filePath(DiagnosticLog::kLogFileName);
    const QString eventsPath = dir.filePath(DiagnosticLog::kEventsFileName);
    double callsMs = 0, maxStallMs = 0, idleStallMs = 0, onDiskMs = 0;
    QStringList texts;
    for (int i = 0; i < kCalls; ++i)
        texts << QStringLiteral("attempt=%1 node=n3/Helsinki endpoint=fi-hy2-1/hy2 ms=%2 "
                                "link=hy2://Pa55word@203.0.113.9:443?sni=h.example.com#fi")
                     .arg(i)
                     .arg(i % 900);

    for (auto _ : state) {
        DiagnosticLog::resetForTests(systemClock());
        finish(DiagnosticLog::init());
        DiagnosticLog::setEnabled(true);

        QElapsedTimer clock;
        clock.start();
        for (int i = 0; i < kCalls; ++i) {
            if (i % 10 == 0)
                DiagnosticLog::event(QStringLiteral("connect"), texts[i]);
            else
                DiagnosticLog::log(QStringLiteral("vpn"), texts[i]);
        }
        const qint64 callsNs = clock.nsecsElapsed();

        // The loop runs free now while the writer thread works.
        const qint64 drainStallNs = longestLoopTurn(DiagnosticLog::flush(), 0);
        const qint64 onDiskNs = clock.nsecsElapsed();
        // The same span with nothing to do: the stall the machine itself causes.
        const qint64 idleStallNs = longestLoopTurn(std::nullopt, onDiskNs - callsNs);

        state.SetIterationTime(double(onDiskNs) / 1e9);
        callsMs = double(callsNs) / 1e6;
        maxStallMs = double(drainStallNs) / 1e6;
        idleStallMs = double(idleStallNs) / 1e6;
        onDiskMs = double(onDiskNs) / 1e6;
        if (!fileBytes(logPath).contains("attempt=9999") || !fileBytes(eventsPath).contains("attempt=9990"))
            state.SkipWithError("files do not hold the last lines");
    }
    state.counters["calls_ms"] = callsMs;
    state.counters["per_call_us"] = callsMs * 1000.0 / kCalls;
    state.counters["drain_max_stall_ms"] = maxStallMs;
    state.counters["idle_max_stall_ms"] = idleStallMs;
    state.counters["on_disk_ms"] = onDiskMs;
}

} // namespace

BENCHMARK(BM_LogBurst)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
