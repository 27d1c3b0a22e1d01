// Console control events. The handler runs on a thread the system starts for it, so it only posts the
// request to the event loop. For a console close, logoff or shutdown the process ends as soon as the
// handler returns, so it waits there for the preparation (which the hook bounds) before it returns.

#include "platform/exit_signals.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

#include "core/async.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <utility>

#include <windows.h>

namespace tavrin {

namespace {

// Longer than the hook's limit on the preparation; the system may end the process sooner.
constexpr DWORD kEndingWaitMs = 8000;

struct ExitSignalState {
    ExitSignalPreparation prepare;
    HANDLE prepared = nullptr; // manual-reset event, set once the preparation has ended
    bool started = false;      // touched on the event loop only
};

ExitSignalState* g_state = nullptr;

QString eventName(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
        return QStringLiteral("CTRL_C_EVENT");
    case CTRL_BREAK_EVENT:
        return QStringLiteral("CTRL_BREAK_EVENT");
    case CTRL_CLOSE_EVENT:
        return QStringLiteral("CTRL_CLOSE_EVENT");
    case CTRL_LOGOFF_EVENT:
        return QStringLiteral("CTRL_LOGOFF_EVENT");
    case CTRL_SHUTDOWN_EVENT:
        return QStringLiteral("CTRL_SHUTDOWN_EVENT");
    }
    return QStringLiteral("ctrl_event_%1").arg(type);
}

void startOnLoop(QString name) {
    if (g_state->started)
        return;
    g_state->started = true;
    // Whatever happens, the handler waiting for an ending session is let go once this is over.
    auto run = [](QString signalName) -> QCoro::Task<void> {
        co_await detail::prepareThenQuit(g_state->prepare, std::move(signalName));
        SetEvent(g_state->prepared);
    };
    startDetached(run(std::move(name)), QStringLiteral("exit_signal"));
}

BOOL WINAPI onConsoleEvent(DWORD type) {
    const bool ending = type == CTRL_CLOSE_EVENT || type == CTRL_LOGOFF_EVENT || type == CTRL_SHUTDOWN_EVENT;
    if (!ending && type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT)
        return FALSE;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return FALSE;
    const QString name = eventName(type);
    QMetaObject::invokeMethod(
        app, [name] { startOnLoop(name); }, Qt::QueuedConnection);
    if (ending)
        WaitForSingleObject(g_state->prepared, kEndingWaitMs);
    return TRUE;
}

} // namespace

bool installExitSignalHandlers(ExitSignalPreparation prepare) {
    if (g_state || !QCoreApplication::instance())
        return false;
    HANDLE prepared = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!prepared)
        return false;
    // Lives for the life of the process: the system may call the handler until the very end.
    g_state = new ExitSignalState{std::move(prepare), prepared};
    return SetConsoleCtrlHandler(onConsoleEvent, TRUE) != FALSE;
}

} // namespace tavrin

#endif
