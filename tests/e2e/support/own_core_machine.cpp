#include "support/own_core_machine.h"

#include "core/clock.h"
#include "platform/pipe_transport.h"
#include "services/runtime/windows_service_client.h"

namespace tavrin::testing {

OwnCoreMachine::OwnCoreMachine()
    : _emulator(_dir.filePath(QStringLiteral("machine.json"))),
      _store(_dir.filePath(QStringLiteral("preferences.json"))) {}

WindowsVpnService::Options OwnCoreMachine::runtimeOptions() {
    WindowsVpnService::Options options;
    options.runner = &_emulator;
    options.store = &_store;
    options.runtimeDir = _dir.filePath(QStringLiteral("vpn"));
    options.bundledCoreProgram = qEnvironmentVariable("TAVRIN_CORE_PROGRAM");
    options.serviceClient = std::make_shared<WindowsServiceClient>(
        makeLocalSocketTransport(_dir.filePath(QStringLiteral("none.sock"))), &_emulator, systemScheduler(),
        _dir.filePath(QStringLiteral("missing/tavrin_vpn_service")));
    return options;
}

std::shared_ptr<VpnRuntimeService> OwnCoreMachine::runtime() {
    return std::make_shared<VpnRuntimeService>(std::make_unique<WindowsVpnService>(runtimeOptions()));
}

} // namespace tavrin::testing
