#pragma once

// Whether a process the test started (or that one of its programs started) still runs.

#include <QtGlobal>

namespace tavrin::testing {

// True while pid names a live process; a zombie counts as ended.
bool processAlive(qint64 pid);

} // namespace tavrin::testing
