// tavrin_vpn: the program the user starts. It lets one instance run, loads the application library
// from its data folder, and runs the application in the main window it sets up.

#include "base/start_marks.h"
#include "host_entry.h"
#include "host_job.h"
#include "host_window.h"
#include "single_instance.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibrary>
#include <QQuickWindow>

#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr auto kInstanceName = "KelvorTavrinVpn.SingleInstance";

// The folder of the running program, before any application object exists.
QString programFolder(const char* argv0) {
    QFileInfo self(QStringLiteral("/proc/self/exe"));
    const QString resolved = self.canonicalFilePath();
    return QFileInfo(resolved.isEmpty() ? QString::fromLocal8Bit(argv0) : resolved).absolutePath();
}

struct HostContext {
    tavrin::host::SingleInstance* instance;
};

void onWindow(QQuickWindow* window, void* context) {
    auto* host = static_cast<HostContext*>(context);
    tavrin::host::setUpMainWindow(*window);
    host->instance->onWake([window] {
        tavrin::host::surface(*window);
        std::fputs("tavrin_vpn: a later start surfaced the window\n", stderr);
    });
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

    QLibrary library(programFolder(argv[0]) + QStringLiteral("/data/libapp.so"));
    auto entry = reinterpret_cast<TavrinAppMain>(library.resolve(kTavrinAppMainSymbol));
    if (!entry) {
        std::fprintf(stderr, "tavrin_vpn: the application library cannot be loaded: %s\n",
                     qPrintable(library.errorString()));
        return 1;
    }
    HostContext context{&instance};
    const TavrinHostHooks hooks{&onWindow, &context, startedNs};
    return entry(&argc, argv, &hooks);
}
