#pragma once

// The marks of the way from the host's main to the first frame on screen, one console line each:
//   TAVRIN_START phase=NAME ms=SINCE_MAIN clock_ms=MONOTONIC
// so that a slow start shows in the program's own output, and an outside observer can set the marks
// against its own clock (clock_ms is the system's monotonic clock, the one steady_clock reads).
// Header-only: the host writes its mark before the application library is loaded.

#include <QByteArray>
#include <QtGlobal>

#include <chrono>
#include <cstdio>

namespace tavrin {

inline qint64 monotonicNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The line for phase, reached at atNs, of a start whose main began at originNs (both monotonicNs()).
inline QByteArray startMarkLine(const char* phase, qint64 originNs, qint64 atNs) {
    const auto millis = [](qint64 ns) { return QByteArray::number(double(ns) / 1e6, 'f', 1); };
    return QByteArray("TAVRIN_START phase=") + phase + " ms=" + millis(atNs - originNs) +
           " clock_ms=" + millis(atNs);
}

// Writes the mark for phase, reached now. Straight to stderr, not through Qt's message handler: the
// first mark comes before any Qt object exists, and a mark from the render thread must not wait.
inline void markStart(const char* phase, qint64 originNs) {
    const QByteArray line = startMarkLine(phase, originNs, monotonicNs()) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

} // namespace tavrin
