/*
 * Exports the entry point through which a desktop host starts the application, passing on its
 * start time and having the main window placed in the host.
 */
#include "host_entry.h"

#include "platform/host_view.h"
#include "ui/shell/shell_application.h"

#include <QQuickWindow>

extern "C" Q_DECL_EXPORT int tavrinAppMain(int* argc, char** argv, TavrinHost* host) {
    // Static, so the reference held by onWindow outlives this call.
    static TavrinHost noHost{};
    TavrinHost& target = host ? *host : noHost;
    tavrin::AppLaunch launch;
    if (target.mainStartedNs > 0)
        launch.mainStartedNs = target.mainStartedNs;
    launch.onWindow = [&target](QQuickWindow* window) { tavrin::placeInHost(*window, target); };
    return tavrin::runTavrinApp(*argc, argv, std::move(launch));
}
