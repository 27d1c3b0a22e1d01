#include "support/own_core_machine.h"

#include "base/clock.h"
#include "platform/pipe_transport.h"
#include "runtime/core_asset.h"
#include "runtime/windows_service_client.h"

namespace tavrin::testing {

OwnCoreMachine::OwnCoreMachine(RoadCore core)
    : _core(core), _emulator(_dir.filePath(QStringLiteral("machine.json"))),
      _store(_dir.filePath(QStringLiteral("preferences.json"))) {
    // An elevated run keeps its files in the administrators' folder: this machine's, not the build's.
    qputenv("TAVRIN_PROGRAM_DATA", _dir.filePath(QStringLiteral("programdata")).toUtf8());
}

QString roadCoreProgram(RoadCore core) {
    return qEnvironmentVariable(core == RoadCore::real ? "TAVRIN_REAL_CORE_PROGRAM" : "TAVRIN_CORE_PROGRAM");
}

WindowsVpnService::Options ownCoreOptions(WindowsCommandEmulator& runner, PreferenceStore& store,
                                          const QTemporaryDir& folder, const QString& socket, RoadCore core) {
    WindowsVpnService::Options options;
    options.runner = &runner;
    options.store = &store;
    options.runtimeDir = folder.filePath(QStringLiteral("vpn"));
    options.bundledCoreProgram = roadCoreProgram(core);
    // The build's digest is that of the run folder's core, which may be either: each is admitted by its
    // own.
    options.coreDigest = CoreAsset::fileDigest(options.bundledCoreProgram).value_or(QString());
    options.serviceClient =
        std::make_shared<WindowsServiceClient>(makeLocalSocketTransport(socket), &runner, systemScheduler(),
                                               folder.filePath(QStringLiteral("missing/tavrin_vpn_service")));
    return options;
}

WindowsVpnService::Options OwnCoreMachine::runtimeOptions() {
    return ownCoreOptions(_emulator, _store, _dir, _dir.filePath(QStringLiteral("none.sock")), _core);
}

std::shared_ptr<VpnRuntimeService> OwnCoreMachine::runtime() {
    return std::make_shared<VpnRuntimeService>(std::make_unique<WindowsVpnService>(runtimeOptions()));
}

} // namespace tavrin::testing
