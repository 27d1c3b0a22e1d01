#include "platform/exit_signals.h"

#include "base/async.h"

#include <QCoreApplication>

#include <exception>

namespace tavrin::detail {

QCoro::Task<void> prepareThenQuit(ExitSignalPreparation prepare, QString signalName) {
    std::exception_ptr failure;
    try {
        co_await prepare(signalName);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        reportDetachedFailure(QStringLiteral("exit_signal"), failure);
    // exit, not quit: quit asks the windows to close first, and a window whose close handler asks the
    // user (a connected tunnel) would hold the process open after its exit preparation is done.
    QCoreApplication::exit(0);
}

} // namespace tavrin::detail
