/*
 * Turns the engine's coroutine operations into plain calls with nothing to await: each hands its
 * task to startDetached under a label, inside guarded.
 */
#include "ui/shell/shell_engine.h"

#include "base/async.h"
#include "ui/shell/guarded.h"

#include <QDebug>

namespace tavrin {

void ShellEngine::requestConnect() {
    // connect() is the class's own virtual task, which hides QObject::connect here.
    guarded("engine connect", [this] { startDetached(connect(), QStringLiteral("engine connect")); });
}

void ShellEngine::requestConnectAtStart() {
    guarded("engine connect at start",
            [this] { startDetached(connectAtStart(), QStringLiteral("engine connect at start")); });
}

void ShellEngine::requestDisconnect() {
    guarded("engine disconnect",
            [this] { startDetached(disconnect(), QStringLiteral("engine disconnect")); });
}

} // namespace tavrin
