#include "ui/shell/shell_engine.h"

#include "core/async.h"
#include "ui/shell/guarded.h"

#include <QDebug>

namespace tavrin {

void ShellEngine::requestConnect() {
    guarded("engine connect", [this] { startDetached(connect(), QStringLiteral("engine connect")); });
}

void ShellEngine::requestDisconnect() {
    guarded("engine disconnect",
            [this] { startDetached(disconnect(), QStringLiteral("engine disconnect")); });
}

QCoro::Task<bool> ShellEngine::login(QString) {
    qWarning() << "engine: no sign-in offered";
    co_return false;
}

QCoro::Task<bool> ShellEngine::loginAnonymously() {
    qWarning() << "engine: no sign-in offered";
    co_return false;
}

} // namespace tavrin
