#pragma once

// Whether a process the test started (or that one of its programs started) still runs, and which run.

#include <QList>
#include <QtGlobal>

namespace tavrin::testing {

// True while pid names a live process; a zombie counts as ended.
bool processAlive(qint64 pid);

// A live process (not a zombie) as /proc tells it.
struct LiveProcess {
    qint64 pid = 0;
    qint64 parent = 0;
    qint64 group = 0;
};
// Every live process this process can see.
QList<LiveProcess> liveProcesses();

} // namespace tavrin::testing
