// Masking one long line, as both logs do on the event loop for every line they write: lines of 8, 30
// and 60 KB of hyphenated lower-case words (the form on which a long-run rule that tries every word
// boundary grows with the square of the run), through the diagnostic log's and the session log's
// masking (each cuts a line to masking::kMaxLineChars first), and through the long-run rule alone on
// the whole line, uncut, which must grow in step with the line.

#include "base/log_masking.h"
#include "runtime/runtime_session_log.h"

#include <benchmark/benchmark.h>

#include <vector>

using namespace tavrin;

namespace {

QString hyphenatedLine(qsizetype bytes) {
    QString line;
    line.reserve(bytes);
    while (line.size() < bytes)
        line += QStringLiteral("a-");
    line.truncate(bytes);
    return line;
}

void BM_DiagnosticScrub(benchmark::State& state) {
    const QString line = hyphenatedLine(state.range(0) * 1024);
    while (state.KeepRunning()) {
        QString masked = masking::scrub(line);
        benchmark::DoNotOptimize(masked);
    }
}

void BM_SessionSanitize(benchmark::State& state) {
    const QString line = hyphenatedLine(state.range(0) * 1024);
    while (state.KeepRunning()) {
        QString masked = RuntimeSessionLog::sanitize(line);
        benchmark::DoNotOptimize(masked);
    }
}

void BM_LongRunRuleUncut(benchmark::State& state) {
    const QString line = hyphenatedLine(state.range(0) * 1024);
    const std::vector<masking::Rule> rules = {masking::longRuns(QStringLiteral("<blob>"))};
    while (state.KeepRunning()) {
        QString masked = masking::applyRules(line, rules);
        benchmark::DoNotOptimize(masked);
    }
}

} // namespace

BENCHMARK(BM_DiagnosticScrub)->Arg(8)->Arg(30)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SessionSanitize)->Arg(8)->Arg(30)->Arg(60)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LongRunRuleUncut)->Arg(8)->Arg(30)->Arg(60)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
