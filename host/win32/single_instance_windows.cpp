/*
 * Makes the session claim through a named mutex and maps the Win32 result to this class's own
 * values. A running host's window is surfaced within claim() itself, so listen() and wakeRunning()
 * have nothing to do and report success.
 */
#include "single_instance.h"

#include "host_window.h"
#include "platform/win32/win32_single_instance.h"

namespace tavrin::host {

SingleInstance::SingleInstance(QString name) : _name(std::move(name)) {}

SingleInstance::~SingleInstance() {
    win32::releaseSingleInstance(_mutex);
}

SingleInstance::Claim SingleInstance::claim() {
    // The Local prefix keeps the name within one logon session, so another session can run its own
    // host.
    const std::wstring mutexName = (QStringLiteral("Local\\") + _name).toStdWString();
    const std::wstring title = QString::fromLatin1(kWindowTitle).toStdWString();
    switch (win32::claimSingleInstance(mutexName.c_str(), L"RUNNER_WIN32_WINDOW", title.c_str(), &_mutex)) {
    case win32::InstanceClaim::First:
        return Claim::First;
    case win32::InstanceClaim::AlreadyRuns:
        return Claim::AlreadyRuns;
    case win32::InstanceClaim::Unprotected:
        break;
    }
    return Claim::Unprotected;
}

// The later start surfaces the window itself.
bool SingleInstance::listen() {
    return true;
}

bool SingleInstance::wakeRunning() const {
    return true;
}

} // namespace tavrin::host
