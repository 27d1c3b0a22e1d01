// tavrin_vpn: the program the user starts. It lets one instance run, loads the application library
// from its data folder and runs the application, which opens its window itself here (the host has no
// window of its own off Windows).

#include "base/start_marks.h"
#include "host_entry.h"
#include "host_job.h"
#include "single_instance.h"
#include "start_watchdog.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QLibrary>
#include <QWindow>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr auto kInstanceName = "KelvorTavrinVpn.SingleInstance";
constexpr auto kWindowTitle = "Tavrin VPN";
// Far beyond a slow start: a sanitizer build on a machine loaded well past its cores took 45 s.
constexpr std::chrono::seconds kStartLimit{120};

// The folder of the running program, before any application object exists.
QString programFolder(const char* argv0) {
    QFileInfo self(QStringLiteral("/proc/self/exe"));
    const QString resolved = self.canonicalFilePath();
    return QFileInfo(resolved.isEmpty() ? QString::fromLocal8Bit(argv0) : resolved).absolutePath();
}

// The application's window, found by its title as a later start on Windows finds it.
void surfaceMainWindow() {
    for (QWindow* window : QGuiApplication::topLevelWindows()) {
        if (window->title() != QLatin1String(kWindowTitle))
            continue;
        if (window->windowStates() & Qt::WindowMinimized)
            window->showNormal();
        window->show();
        window->raise();
        window->requestActivate();
        std::fputs("tavrin_vpn: a later start surfaced the window\n", stderr);
    }
}

struct HostContext {
    tavrin::host::SingleInstance* instance;
    tavrin::host::StartWatchdog* watchdog;
};

void onShown(void* context, void*) {
    auto* host = static_cast<HostContext*>(context);
    host->watchdog->disarm();
    host->instance->onWake(&surfaceMainWindow);
    if (!host->instance->listen())
        std::fputs("tavrin_vpn: a later start cannot wake this window\n", stderr);
#if defined(__SANITIZE_ADDRESS__)
    // Sanitizer builds: the leak check runs as the application object goes, after the window and the
    // QML engine and before Qt's plugins unload, so that what system libraries keep until exit is told
    // apart by library name (tests/lsan.supp). It turns the check at exit off, which would find frames
    // of unloaded plugins (Mesa's driver) without a module name.
    qAddPostRoutine([] { __lsan_do_leak_check(); });
#endif
}

} // namespace

int main(int argc, char** argv) {
    const qint64 startedNs = tavrin::monotonicNs();
    tavrin::markStart("main", startedNs);
    tavrin::host::StartWatchdog watchdog(kStartLimit);
    watchdog.phase("the single-instance claim");
    tavrin::host::SingleInstance instance(QString::fromLatin1(kInstanceName));
    switch (instance.claim()) {
    case tavrin::host::SingleInstance::Claim::AlreadyRuns:
        return 0;
    case tavrin::host::SingleInstance::Claim::Unprotected:
        std::fputs("tavrin_vpn: running without the single-instance check\n", stderr);
        break;
    case tavrin::host::SingleInstance::Claim::First:
        break;
    }
    tavrin::host::joinKillOnCloseJob();

    watchdog.phase("the library load");
    QLibrary library(programFolder(argv[0]) + QStringLiteral("/data/libapp.so"));
    auto entry = reinterpret_cast<TavrinAppMain>(library.resolve(TAVRIN_APP_MAIN_SYMBOL));
    if (!entry) {
        std::fprintf(stderr, "tavrin_vpn: the application library cannot be loaded: %s\n",
                     qPrintable(library.errorString()));
        return 1;
    }
    watchdog.phase("the application's start, before its first frame");
    HostContext context{&instance, &watchdog};
    TavrinHost host{};
    host.show = &onShown;
    host.context = &context;
    host.mainStartedNs = startedNs;
    return entry(&argc, argv, &host);
}
