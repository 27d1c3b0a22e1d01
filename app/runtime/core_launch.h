#pragma once

// What each own-core start needs besides the program: the probe inbound's port and password, and the
// configuration file. The file holds the node's credentials and the probe password, so it is readable
// by the user only, written whole, and removed when the core stops. It also decides what an elevated
// core does, so it is held against other programs of the user from its write until the core has read it.

#include "base/json.h"
#include "runtime/runtime_log_line.h"

#include <QString>

#include <memory>

namespace tavrin {

class LockedFile;

inline constexpr int kFallbackProbePort = 20809;
inline constexpr auto kCoreConfigFileName = "config.json";

// A loopback port the system had free a moment ago; 20809 (logged as "probe_port_alloc_error=<kind>")
// when none could be had.
int allocateLoopbackPort(const RuntimeLogLine& log = {});

// 16 bytes from the system's secure random source as 32 lower-case hex digits. Never logged.
QString newProbePassword();

// The written document and the hold on it; let go of the hold before the file is removed (Windows
// removes no open file).
struct CoreConfigFile {
    QString path;
    std::shared_ptr<LockedFile> hold;
};

// Writes document as config.json in runtimeDir (created when missing), in place of any old file, through
// the handle it yields held. Throws std::runtime_error when it cannot be written, or when a folder of
// runtimeDir's path is a link (whose maker could point it elsewhere); no file is left then.
CoreConfigFile writeCoreConfig(const QString& runtimeDir, const Json& document);

// Throws std::runtime_error when there is no runtime folder (empty) or a folder of its path is a link,
// else makes the folder.
void ensureRuntimeFolder(const QString& runtimeDir);

// Deletes the configuration file when it exists (a relative path, of no known folder, is left alone);
// errors are ignored.
void removeCoreConfig(const QString& path);

} // namespace tavrin
