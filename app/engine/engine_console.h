#pragma once

// The connection engine's console lines: a tag, one blank and space-separated key=value text. They go to
// the debug console only and are never stored.

#include <QString>

namespace tavrin::engineConsole {

void write(const char* tag, const QString& text);

inline void state(const QString& text) {
    write("TAVRIN_STATE", text);
}
inline void health(const QString& text) {
    write("TAVRIN_HEALTH", text);
}
inline void ipify(const QString& text) {
    write("TAVRIN_IPIFY", text);
}
inline void telemetry(const QString& text) {
    write("TAVRIN_TELEMETRY", text);
}
inline void failover(const QString& text) {
    write("TAVRIN_FAILOVER", text);
}

} // namespace tavrin::engineConsole
