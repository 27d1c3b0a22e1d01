#pragma once

// The two system commands of the start cascade: the elevation test and the removal of network
// adapters that an earlier TUN core left behind.

#include "platform/command_runner.h"
#include "runtime/runtime_log_line.h"

#include <QCoro/QCoroTask>

namespace tavrin {

// "net.exe session" ends with 0 only for an elevated caller. A runner failure reaches the caller.
QCoro::Task<bool> isAdministrator(CommandRunner& runner);

// Removes every "sing-tun Tunnel" network device; logs "stale_tun_cleanup exit=<code>" or
// "stale_tun_cleanup_error=<kind>". Nothing depends on the outcome; it never throws.
QCoro::Task<void> removeStaleTunAdapters(CommandRunner& runner, RuntimeLogLine log);

} // namespace tavrin
