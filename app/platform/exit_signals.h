#pragma once

// Requests to end that come from outside the window: SIGTERM and SIGINT here, console control events
// on Windows. Each runs the application's exit preparation once, without asking anyone, and then ends
// the event loop, so a session logoff or a service manager's stop leaves no proxy pointing at a core
// that is about to die.

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>

namespace tavrin {

// Runs the exit preparation; given the request's name ("SIGTERM", "SIGINT", "CTRL_CLOSE_EVENT"...).
using ExitSignalPreparation = std::function<QCoro::Task<void>(QString signalName)>;

// Installs the handlers once per process; the QCoreApplication must exist and run its loop for them to
// act. The first request starts prepare on the event loop; requests while it runs are ignored; when it
// ends (or fails) the loop quits with code 0. False when the handlers could not be installed or were
// installed before.
bool installExitSignalHandlers(ExitSignalPreparation prepare);

namespace detail {
// What both platforms run on the event loop for the first request: prepare, report a failure that
// escapes it, quit the loop.
QCoro::Task<void> prepareThenQuit(ExitSignalPreparation prepare, QString signalName);
} // namespace detail

} // namespace tavrin
