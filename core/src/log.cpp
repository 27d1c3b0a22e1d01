/*
 * Filters, formats and prints the core's log lines. Ordinary messages pass the level check in
 * write, while fatal and notice go straight to emitLine. The level and timestamp settings are
 * shared by the whole process and set through configure.
 */
#include "src/log.h"

#include <QDateTime>

#include <cstdio>

namespace tavrin::core {

namespace {

LogLevel gLevel = LogLevel::Info;
bool gTimestamp = false;

// The words stand in the order of LogLevel, whose value is the index.
const char* levelWord(LogLevel level) {
    static const char* words[] = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "PANIC"};
    return words[int(level)];
}

void emitLine(LogLevel level, const QString& body) {
    QString line;
    if (gTimestamp)
        line = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs) + QLatin1Char(' ');
    line += QLatin1String(levelWord(level)) + QLatin1Char(' ') + body;
    // One line, whatever the text held.
    line.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    QByteArray bytes = line.toUtf8() + '\n';
    FILE* out = level >= LogLevel::Warn ? stderr : stdout;
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), out);
    // Flushed line by line, so that a program reading through a pipe sees each event at once.
    std::fflush(out);
}

} // namespace

void Log::configure(const QString& level, bool timestamp) {
    static const char* names[] = {"trace", "debug", "info", "warn", "error", "fatal", "panic"};
    // The index doubles as the level: "warn" is entry 3, LogLevel::Warn.
    for (int i = 0; i < 7; ++i) {
        if (level == QLatin1String(names[i]))
            gLevel = LogLevel(i);
    }
    gTimestamp = timestamp;
}

bool Log::enabled(LogLevel level) {
    return level >= gLevel;
}

void Log::write(LogLevel level, const QString& scope, const QString& text) {
    if (enabled(level))
        emitLine(level, scope + QStringLiteral(": ") + text);
}

void Log::fatal(const QString& text) {
    emitLine(LogLevel::Fatal, text);
}

void Log::notice(const QString& scope, const QString& text) {
    emitLine(LogLevel::Info, scope + QStringLiteral(": ") + text);
}

} // namespace tavrin::core
