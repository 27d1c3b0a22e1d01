#pragma once

// The application's one persistent log, which the user can send to support: a ring of ordinary lines
// (kept only while recording is switched on) and a ring of key events (always kept), each mirrored to a
// file in the application-data directory. Text is masked before it is stored. A second, time-limited
// switch captures the tunnel core's own lines at a bounded rate.
//
// Everything runs on the event loop; file writes go through one background queue, except logNow, which
// writes before it returns for lines that the process may not outlive.

#include "base/clock.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace tavrin {

class DiagnosticLog {
public:
    DiagnosticLog() = delete;

    static constexpr int kLogLimit = 800;
    static constexpr int kEventLimit = 80;
    static constexpr int kCoreLinesPerSecond = 20;
    static constexpr Millis kCoreWindow = std::chrono::hours(24);
    static constexpr auto kLogFileName = "kelvor_diagnostic.log";
    static constexpr auto kEventsFileName = "kelvor_events.log";
    static constexpr auto kEnabledKey = "diag_logging_enabled";
    static constexpr auto kCoreEnabledKey = "diag_core_logging_enabled";
    static constexpr auto kCoreEnabledAtKey = "diag_core_logging_enabled_at";

    // Reads the switches (ending an expired core capture), loads both files and becomes the handler of
    // failures that escape detached operations. First thing at start.
    static QCoro::Task<void> init();

    // An ordinary line: stored only while recording is on, or when force is set.
    static void log(const QString& tag, const QString& text, bool force = false);
    // An event line, always stored; also an ordinary line while recording is on.
    static void event(const QString& tag, const QString& text);
    // A forced line that is on disk when the call returns (exit lines, crash records).
    static void logNow(const QString& tag, const QString& text);
    // A crash record: "src=" source, the error and up to 12 lines of the stack trace (null: none).
    static void logCrash(const QString& source, const QString& error, const QString& stackTrace = QString());
    // One output line of the tunnel core, while core capture is on, at most 20 a second.
    static void logCore(const QString& line);

    // The ring's lines joined with LF.
    static QCoro::Task<QString> read();
    static QCoro::Task<QString> readEvents();
    // Empties both rings and both files.
    static QCoro::Task<void> clear();
    // Resolves once every file write queued before the call has finished.
    static QCoro::Task<void> flush();

    // The switches; each change is stored (a failed store is ignored) and leaves a marker line.
    static void setEnabled(bool on);
    static void setCoreEnabled(bool on, bool expired = false);
    static bool isEnabled();
    static bool isCoreEnabled();
    // Whether 24 hours have passed since core capture was switched on (false when it never was).
    static bool isCoreLoggingExpired();
    // What is left of the capture window; absent unless capture is on with a known start.
    static std::optional<Millis> coreLoggingRemaining();

    // The end of text that fits byteBudget UTF-8 bytes, from a line start where possible, behind a
    // header that says how much was cut; text that fits is returned as it is.
    static QString tailForUpload(const QString& text, qint64 byteBudget);

    // Forgets everything in memory (after the pending writes) and uses clock from now on, so a test
    // starts like a new process. The application-data directory is read again at the next load.
    static void resetForTests(const Clock& clock);
};

} // namespace tavrin
