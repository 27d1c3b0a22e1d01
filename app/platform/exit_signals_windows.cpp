// Console control events, over the Qt-free Windows layer's handler: the request it hands over from the
// system's thread is posted to the event loop, and the end of the preparation lets go of an ending
// session that the handler holds.

#include "platform/exit_signals.h"

#include <QtGlobal>

#ifdef Q_OS_WIN

#include "base/async.h"
#include "platform/win32/win32_console_events.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <utility>

namespace tavrin {

namespace {

// Longer than the hook's limit on the preparation; the system may end the process sooner.
constexpr std::chrono::milliseconds kEndingWait{8000};

ExitSignalPreparation* g_prepare = nullptr; // read on the event loop only

QCoro::Task<void> prepareThenLetGo(QString signalName) {
    co_await detail::prepareThenQuit(*g_prepare, std::move(signalName));
    win32::consoleExitPrepared();
}

} // namespace

bool installExitSignalHandlers(ExitSignalPreparation prepare) {
    if (g_prepare || !QCoreApplication::instance())
        return false;
    // Lives for the life of the process, as the handler does.
    g_prepare = new ExitSignalPreparation(std::move(prepare));
    return win32::installConsoleExitHandler(
        [](const char* eventName) {
            QCoreApplication* app = QCoreApplication::instance();
            if (!app)
                return false;
            const QString name = QString::fromLatin1(eventName);
            return QMetaObject::invokeMethod(
                app, [name] { startDetached(prepareThenLetGo(name), QStringLiteral("exit_signal")); },
                Qt::QueuedConnection);
        },
        kEndingWait);
}

} // namespace tavrin

#endif
