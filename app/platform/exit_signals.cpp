#include "platform/exit_signals.h"

#include "core/async.h"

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
    QCoreApplication::quit();
}

} // namespace tavrin::detail
