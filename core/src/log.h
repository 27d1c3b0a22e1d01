#pragma once

// The core's output lines: one line per event, "LEVEL scope: text", optionally after a UTC timestamp.
// Lines below the configured level are dropped; warnings and worse go to standard error, the rest to
// standard output.

#include <QString>

namespace tavrin::core {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Fatal, Panic };

class Log {
public:
    // level: one of the document's level words; unknown words leave the level unchanged.
    static void configure(const QString& level, bool timestamp);
    static bool enabled(LogLevel level);
    static void write(LogLevel level, const QString& scope, const QString& text);
    // A line that is printed whatever the level (refused documents, start failures).
    static void fatal(const QString& text);
    // An info line printed whatever the level: what a caller must learn to use the core at all, such
    // as the port an inbound got when its document asked for port 0.
    static void notice(const QString& scope, const QString& text);
};

inline void logDebug(const QString& scope, const QString& text) {
    Log::write(LogLevel::Debug, scope, text);
}
inline void logInfo(const QString& scope, const QString& text) {
    Log::write(LogLevel::Info, scope, text);
}
inline void logWarn(const QString& scope, const QString& text) {
    Log::write(LogLevel::Warn, scope, text);
}
inline void logError(const QString& scope, const QString& text) {
    Log::write(LogLevel::Error, scope, text);
}

} // namespace tavrin::core
