#include "host_entry.h"

#include "platform/title_bar_theme.h"
#include "ui/shell/shell_application.h"

#include <QQuickWindow>

extern "C" Q_DECL_EXPORT int tavrinAppMain(int* argc, char** argv, const TavrinHostHooks* hooks) {
    tavrin::AppLaunch launch;
    if (hooks && hooks->mainStartedNs > 0)
        launch.mainStartedNs = hooks->mainStartedNs;
    launch.onWindow = [hooks](QQuickWindow* window) {
        if (hooks && hooks->onWindow)
            hooks->onWindow(window, hooks->context);
        tavrin::followTitleBarTheme(*window);
    };
    return tavrin::runTavrinApp(*argc, argv, std::move(launch));
}
