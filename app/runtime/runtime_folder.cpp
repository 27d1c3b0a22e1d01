/*
 * Chooses between the user's folder and the administrators' folder and tells the system programs
 * which case applies. resolve() can be entered again while the elevation test is suspended:
 * _resolving marks the run in progress, _decided wakes the callers that came meanwhile, and a
 * value in _elevated lets later ones return at once.
 */
#include "runtime/runtime_folder.h"

#include "base/app_data.h"
#include "platform/administrators_folder.h"
#include "platform/system_programs.h"

namespace tavrin {

RuntimeFolder::RuntimeFolder(QString userFolder, ElevationTest elevated)
    : _user(userFolder.isEmpty() ? userDefault() : std::move(userFolder)), _test(std::move(elevated)) {}

QString RuntimeFolder::userDefault() {
    return appDataDirectory() + QStringLiteral("/vpn");
}

QCoro::Task<void> RuntimeFolder::resolve() {
    if (_elevated)
        co_return;
    if (_resolving) {
        OneShotEvent::Awaiter decided = _decided.awaiter();
        co_await decided;
        co_return;
    }
    _resolving = true;
    // The system's own word counts too: a test that cannot run must not make an elevated process use
    // the user's folder.
    bool elevated = systemReportsElevation();
    // The test is asked only when the system reports no elevation; if it throws, elevated stays
    // false and the user's folder is taken.
    if (!elevated && _test) {
        try {
            elevated = co_await _test();
        } catch (...) {
        }
    }
    if (elevated) {
        _path = makeAdministratorsFolder();
        _other = _user;
        setSystemProgramElevation(
            true,
            _path.isEmpty() ? QString() : makeAdministratorsSubfolder(_path, QLatin1String(kTempFolderName)));
    } else {
        _path = _user;
        _other = administratorsFolderPath();
        setSystemProgramElevation(false, {});
    }
    // Set after both paths and before the event, so a woken caller finds resolved() true and the
    // paths filled.
    _elevated = elevated;
    _decided.set();
}

} // namespace tavrin
