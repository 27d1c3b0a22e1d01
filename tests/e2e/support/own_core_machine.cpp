#include "support/own_core_machine.h"

#include "base/clock.h"
#include "platform/pipe_transport.h"
#include "runtime/windows_service_client.h"

namespace tavrin::testing {

OwnCoreMachine::OwnCoreMachine()
    : _emulator(_dir.filePath(QStringLiteral("machine.json"))),
      _store(_dir.filePath(QStringLiteral("preferences.json"))) {}

WindowsVpnService::Options ownCoreOptions(WindowsCommandEmulator& runner, PreferenceStore& store,
                                          const QTemporaryDir& folder, const QString& socket) {
    WindowsVpnService::Options options;
    options.runner = &runner;
    options.store = &store;
    options.runtimeDir = folder.filePath(QStringLiteral("vpn"));
    options.bundledCoreProgram = qEnvironmentVariable("TAVRIN_CORE_PROGRAM");
    options.serviceClient =
        std::make_shared<WindowsServiceClient>(makeLocalSocketTransport(socket), &runner, systemScheduler(),
                                               folder.filePath(QStringLiteral("missing/tavrin_vpn_service")));
    return options;
}

WindowsVpnService::Options OwnCoreMachine::runtimeOptions() {
    return ownCoreOptions(_emulator, _store, _dir, _dir.filePath(QStringLiteral("none.sock")));
}

std::shared_ptr<VpnRuntimeService> OwnCoreMachine::runtime() {
    return std::make_shared<VpnRuntimeService>(std::make_unique<WindowsVpnService>(runtimeOptions()));
}

} // namespace tavrin::testing
