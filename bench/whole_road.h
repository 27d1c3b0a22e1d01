#pragma once

// What the whole-road benchmarks share: running the event loop until a task ends (a plain event loop,
// not QTest::qWaitFor, which sleeps 10 ms between its turns and would add that to every step), with
// the longest gap between the loop's turns if asked, the programs of this build tree, and main().

#include "support/capture.h"
#include "test_internet_reexec.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <type_traits>

#include <time.h>

namespace tavrin::bench {

inline qint64 loopThreadCpuUs() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Runs the event loop until task ends and gives its value. longestGapUs, when given, receives the
// longest time in microseconds between two ticks of a 1 ms timer meanwhile; longestBusyUs the most
// CPU time the loop's thread spent between two ticks (a gap without it is the machine's load, not
// work on the loop).
template <typename T>
T finish(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30),
         qint64* longestGapUs = nullptr, qint64* longestBusyUs = nullptr) {
    QEventLoop loop;
    auto captured = testing::capture([](QCoro::Task<T> inner, QPointer<QEventLoop> done) -> QCoro::Task<T> {
        // Quits however the task ends; a loop given up on is gone by then.
        struct Quit {
            QPointer<QEventLoop> loop;
            ~Quit() {
                if (loop)
                    loop->quit();
            }
        } quit{done};
        co_return co_await std::move(inner);
    }(std::move(task), &loop));
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0, lastCpu = loopThreadCpuUs(), busiest = 0;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        longest = std::max(longest, clock.nsecsElapsed() / 1000 - last);
        last = clock.nsecsElapsed() / 1000;
        const qint64 cpu = loopThreadCpuUs();
        busiest = std::max(busiest, cpu - lastCpu);
        lastCpu = cpu;
    });
    if (longestGapUs || longestBusyUs)
        tick.start(1);
    if (!captured->done) {
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        loop.exec();
    }
    if (longestGapUs)
        *longestGapUs = std::max(longest, clock.nsecsElapsed() / 1000 - last);
    if (longestBusyUs)
        *longestBusyUs = std::max(busiest, loopThreadCpuUs() - lastCpu);
    if (!captured->done)
        throw std::runtime_error("a step did not finish in time");
    if (captured->error)
        std::rethrow_exception(captured->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*captured->value);
}

// The core, the core service, the trace service and the provider stand-in of this build tree, unless
// the caller names others.
inline void useBuildTreePrograms() {
    if (qEnvironmentVariableIsEmpty("TAVRIN_CORE_PROGRAM"))
        qputenv("TAVRIN_CORE_PROGRAM", TAVRIN_BENCH_CORE_PROGRAM);
    if (qEnvironmentVariableIsEmpty("TAVRIN_SERVICE_PROGRAM"))
        qputenv("TAVRIN_SERVICE_PROGRAM", TAVRIN_BENCH_SERVICE_PROGRAM);
    if (qEnvironmentVariableIsEmpty("TAVRIN_TRACE_SERVICE"))
        qputenv("TAVRIN_TRACE_SERVICE", TAVRIN_BENCH_TRACE_SERVICE);
    if (qEnvironmentVariableIsEmpty("TAVRIN_PROVIDER_STUB"))
        qputenv("TAVRIN_PROVIDER_STUB", TAVRIN_BENCH_PROVIDER_STUB);
}

// The main() of a whole-road benchmark: inside the test internet, with this tree's programs, the
// road (a Road, whose ready() and error() tell whether it came up) is built once and current points
// at it while every benchmark runs; afterRuns, when given, ends what the benchmarks kept.
template <typename Road>
int wholeRoadMain(int argc, char** argv, Road*& current, const char* program, void (*afterRuns)() = nullptr) {
    if (!runInsideTestInternet(argc, argv))
        return 1;
    useBuildTreePrograms();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    {
        Road road;
        current = &road;
        if (!road.ready())
            std::fprintf(stderr, "%s: %s\n", program, qPrintable(road.error()));
        benchmark::RunSpecifiedBenchmarks();
        if (afterRuns)
            afterRuns();
        current = nullptr;
    }
    benchmark::Shutdown();
    return 0;
}

} // namespace tavrin::bench
