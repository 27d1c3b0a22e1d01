#pragma once

// The application's start: the QGuiApplication whose notify() is the last edge for exceptions, the
// crash hooks, and the QML view over the application object.

#include "ui/shell/shell_engine.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include <functional>
#include <memory>
#include <optional>

class QQuickWindow;

namespace tavrin {

class TavrinApp;

class ShellApplication : public QGuiApplication {
public:
    ShellApplication(int& argc, char** argv);
    // An exception that escapes an event handler or a slot ends here as a "platform" crash record and
    // the event counts as not handled; the application goes on.
    bool notify(QObject* receiver, QEvent* event) override;
};

// The application object of runTavrinApp over the host's arguments, made from the program name
// (argv[0]) alone: none of the others reach Qt, which would act on its own options (-reverse,
// -qwindowtitle, -platformpluginpath). One per process.
std::unique_ptr<ShellApplication> makeShellApplication(int argc, char** argv);

// The QML module's window over app: Material dark, the module's import path, QML errors sent to the
// diagnostic log as "framework" crash records. The window is the first root object.
class ShellView {
public:
    explicit ShellView(TavrinApp& app);
    ~ShellView();
    // False when Main.qml could not be made into a window (the errors are logged).
    bool load();
    QQuickWindow* window() const;
    QQmlApplicationEngine& qml() { return *_qml; }

private:
    std::unique_ptr<QQmlApplicationEngine> _qml;
};

// What the desktop host hands the application.
struct AppLaunch {
    // Builds the connection engine, once, after the diagnostic log is ready; when empty the application
    // object builds the real one.
    std::function<std::unique_ptr<ShellEngine>()> makeEngine;
    // Called with the window once it is made, before it is shown (title, geometry, frame).
    std::function<void(QQuickWindow*)> onWindow;
    // When the host's main began (monotonicNs()), the origin of the start's timing marks; when absent,
    // the application's own start.
    std::optional<qint64> mainStartedNs;
};

// The application's main: builds the QGuiApplication from the program name only (unless one exists;
// the other arguments are not read), initialises the diagnostic log, installs the crash hooks and the
// exit-signal handlers, starts the route-list refreshes, builds the engine, the language state and the
// application object, loads the window and runs the event loop.
// Returns the loop's exit code, or 1 when the window could not be made.
int runTavrinApp(int& argc, char** argv, AppLaunch launch);

} // namespace tavrin
