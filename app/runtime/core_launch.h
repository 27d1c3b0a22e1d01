#pragma once

// What each own-core start needs besides the program: the probe inbound's port and password, and the
// configuration file. The file holds the node's credentials and the probe password, so it is readable
// by the user only, written whole, and removed when the core stops.

#include "base/json.h"
#include "runtime/runtime_log_line.h"

#include <QString>

namespace tavrin {

inline constexpr int kFallbackProbePort = 20809;
inline constexpr auto kCoreConfigFileName = "config.json";

// A loopback port the system had free a moment ago; 20809 (logged as "probe_port_alloc_error=<kind>")
// when none could be had.
int allocateLoopbackPort(const RuntimeLogLine& log = {});

// 16 bytes from the system's secure random source as 32 lower-case hex digits. Never logged.
QString newProbePassword();

// Writes document as config.json in runtimeDir (created when missing), replacing any old file, and
// yields its path. Throws std::runtime_error when it cannot be written; an old file is then untouched.
QString writeCoreConfig(const QString& runtimeDir, const Json& document);

// Deletes the configuration file when it exists; errors are ignored.
void removeCoreConfig(const QString& path);

} // namespace tavrin
