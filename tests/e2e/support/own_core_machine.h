#pragma once

// An emulated Windows machine for whole-road tests of the real runtime backend: the emulator and the
// user's preferences in a fresh folder, and the backend on them starting its own core, the stand-in
// (TAVRIN_CORE_PROGRAM) or the real one (TAVRIN_REAL_CORE_PROGRAM). No core service is installed: its
// socket and its installer do not exist.

#include "platform/stand_in/windows_command_emulator.h"
#include "runtime/vpn_runtime_service.h"
#include "runtime/windows_vpn_service.h"
#include "services/preference_store.h"

#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace tavrin::testing {

// The tunnel core a whole-road test runs as the application's own: the stand-in, or the newest real
// build (a test that picks it starts with TAVRIN_REQUIRE_REAL_CORE()).
enum class RoadCore { standIn, real };

// The program of that core, as the build gives it; empty when the build has none.
QString roadCoreProgram(RoadCore core);

// The backend's options on runner and store: the runtime's files in "vpn" of folder, its own core
// (with its digest), and the core service on socket, whose installer in folder does not exist.
WindowsVpnService::Options ownCoreOptions(WindowsCommandEmulator& runner, PreferenceStore& store,
                                          const QTemporaryDir& folder, const QString& socket,
                                          RoadCore core = RoadCore::standIn);

class OwnCoreMachine {
public:
    explicit OwnCoreMachine(RoadCore core = RoadCore::standIn);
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
    RoadCore _core;
    WindowsCommandEmulator _emulator;
    PreferenceStore _store;
};

} // namespace tavrin::testing
