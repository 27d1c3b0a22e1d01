// A burst of 10,000 diagnostic log calls with recording on (every tenth an event line, so both files
// change): how long the calls hold the event loop, the longest single stall of the loop while the
// writes drain, and the time from the first call until both files hold their final rings.

#include "core/app_data.h"
#include "core/clock.h"
#include "services/diagnostic_log.h"
#include "services/preference_store.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace tavrin;

namespace {

constexpr int kCalls = 10'000;

QByteArray fileBytes(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void BM_LogBurst(benchmark::State& state) {
    QTemporaryDir dir;
    setAppDataDirectory(dir.path());
    PreferenceStore::useDirectory(dir.path());
    const QString logPath = dir.filePath(DiagnosticLog::kLogFileName);
    const QString eventsPath = dir.filePath(DiagnosticLog::kEventsFileName);
    double callsMs = 0, maxStallMs = 0, onDiskMs = 0;
    QStringList texts;
    for (int i = 0; i < kCalls; ++i)
        texts << QStringLiteral("attempt=%1 node=n3/Helsinki endpoint=fi-hy2-1/hy2 ms=%2 "
                                "link=hy2://Pa55word@203.0.113.9:443?sni=h.example.com#fi")
                     .arg(i)
                     .arg(i % 900);

    for (auto _ : state) {
        DiagnosticLog::resetForTests(systemClock());
        bool ready = false;
        [&]() -> QCoro::Task<void> {
            co_await DiagnosticLog::init();
            ready = true;
        }();
        while (!ready)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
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

        // The loop runs free now; a zero-interval timer ticks once per loop turn.
        qint64 lastTick = clock.nsecsElapsed();
        qint64 maxGap = 0;
        QTimer heartbeat;
        heartbeat.setInterval(0);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            maxGap = std::max(maxGap, now - lastTick);
            lastTick = now;
        });
        heartbeat.start();
        bool flushed = false;
        [&]() -> QCoro::Task<void> {
            co_await DiagnosticLog::flush();
            flushed = true;
        }();
        while (!flushed)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const qint64 onDiskNs = clock.nsecsElapsed();
        heartbeat.stop();

        state.SetIterationTime(double(onDiskNs) / 1e9);
        callsMs = double(callsNs) / 1e6;
        maxStallMs = double(maxGap) / 1e6;
        onDiskMs = double(onDiskNs) / 1e6;
        if (!fileBytes(logPath).contains("attempt=9999") || !fileBytes(eventsPath).contains("attempt=9990"))
            state.SkipWithError("files do not hold the last lines");
    }
    state.counters["calls_ms"] = callsMs;
    state.counters["per_call_us"] = callsMs * 1000.0 / kCalls;
    state.counters["drain_max_stall_ms"] = maxStallMs;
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
