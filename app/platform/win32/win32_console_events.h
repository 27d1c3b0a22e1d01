#pragma once

// Console control events in plain Win32: Ctrl+C and Ctrl+Break, and the close of the console, a logoff or
// a shutdown. The first one asks the application to prepare for its end. For the last three the system
// ends the process as soon as the handler returns, so the handler holds them until the preparation has
// ended (or a limit passed).

#ifdef _WIN32

#include <chrono>
#include <functional>

namespace tavrin::win32 {

// Hands the request over (named by its event, "CTRL_CLOSE_EVENT"...) and returns at once; it runs on the
// thread the system starts for the event. False when nobody can take it: the system then handles the
// event as if there were no handler (the process ends).
using ConsoleExitRequest = std::function<bool(const char* eventName)>;

// Installs the handler once per process; false when it could not be installed or was installed before.
// endingWait bounds how long an ending event is held for the preparation.
bool installConsoleExitHandler(ConsoleExitRequest request, std::chrono::milliseconds endingWait);

// The preparation has ended (or failed): every ending event held, and any later one, is let go.
void consoleExitPrepared();

// What the installed handler does with one event, as the system calls it: TRUE when handled. The first
// event that a request took starts the preparation; later events make no second request.
int answerConsoleEvent(unsigned long type);

} // namespace tavrin::win32

#endif
