// tavrin_vpn.exe: the program the user starts. It lets one instance run, puts itself into a
// kill-on-close job, opens the main window and runs the application library's loop in it.

#include "app_project.h"
#include "host_console.h"
#include "main_window.h"
#include "platform/win32/win32_job.h"
#include "platform/win32/win32_single_instance.h"
#include "platform/win32/win32_system_environment.h"

#include <windows.h>

#include <objbase.h>

namespace {

constexpr wchar_t kMutexName[] = L"Local\\KelvorTavrinVpn.SingleInstance";
constexpr wchar_t kWindowTitle[] = L"Tavrin VPN";
constexpr tavrin::host::Point kOrigin{10, 10};
constexpr tavrin::host::Size kSize{826, 532};

// What the process holds until its end, released in the order of the last steps.
struct Held {
    bool com = false;
    void* mutex = nullptr;
    ~Held() {
        if (com)
            CoUninitialize();
        // The job stays open to the end: the host is in it, so closing the last handle now would end the
        // host itself; the process's end closes it and the children go with it.
        tavrin::win32::releaseSingleInstance(mutex);
    }
};

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    using namespace tavrin::host;
    Held held;
    switch (tavrin::win32::claimSingleInstance(kMutexName, kWindowClassName, kWindowTitle, &held.mutex)) {
    case tavrin::win32::InstanceClaim::AlreadyRuns:
        return 0;
    case tavrin::win32::InstanceClaim::Unprotected:
    case tavrin::win32::InstanceClaim::First:
        break;
    }
    // Every child the application starts is in the job too and ends with the host.
    if (void* job = tavrin::win32::createKillOnCloseJob();
        job && !tavrin::win32::assignToJob(job, GetCurrentProcessId()))
        CloseHandle(job);
    attachConsole();
    held.com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));

    // An elevated application must load no plugin or QML module from a folder the user's environment names.
    if (tavrin::win32::processElevated())
        tavrin::win32::clearToolkitLoadPaths();
    AppProject project(ProgramArguments());
    if (!project.load()) {
        // On the console only: a message box would wait for a user who may not be there.
        say("the application library cannot be loaded: %s", project.error().c_str());
        return 1;
    }
    MainWindow window(project);
    if (!window.Create(kWindowTitle, kOrigin, kSize)) {
        say("the main window cannot be made");
        return 1;
    }
    window.SetQuitOnWindowClose(true);
    const int code = window.Run();
    window.Destroy();
    return code == 0 ? 0 : 1;
}
