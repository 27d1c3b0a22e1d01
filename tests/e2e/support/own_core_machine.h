#pragma once

// An emulated Windows machine for whole-road tests of the real runtime backend: the emulator and the
// user's preferences in a fresh folder, and the backend on them starting its own core
// (TAVRIN_CORE_PROGRAM). No core service is installed: its socket and its installer do not exist.

#include "platform/stand_in/windows_command_emulator.h"
#include "runtime/vpn_runtime_service.h"
#include "runtime/windows_vpn_service.h"
#include "services/preference_store.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace tavrin::testing {

// The backend's options on runner and store: the runtime's files in "vpn" of folder, its own core
// (TAVRIN_CORE_PROGRAM), and the core service on socket, whose installer in folder does not exist.
WindowsVpnService::Options ownCoreOptions(WindowsCommandEmulator& runner, PreferenceStore& store,
                                          const QTemporaryDir& folder, const QString& socket);

class OwnCoreMachine {
public:
    OwnCoreMachine();
    OwnCoreMachine(const OwnCoreMachine&) = delete;
    OwnCoreMachine& operator=(const OwnCoreMachine&) = delete;

    WindowsCommandEmulator& emulator() { return _emulator; }
    PreferenceStore& store() { return _store; }
    // A path in the machine's folder.
    QString filePath(const QString& name) const { return _dir.filePath(name); }

    // The backend's options: the runtime's files in "vpn" of the folder.
    WindowsVpnService::Options runtimeOptions();
    // A runtime service over a new backend with those options.
    std::shared_ptr<VpnRuntimeService> runtime();

private:
    QTemporaryDir _dir;
    WindowsCommandEmulator _emulator;
    PreferenceStore _store;
};

} // namespace tavrin::testing
