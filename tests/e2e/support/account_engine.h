#pragma once

// The surroundings of account tests against the provider stand-in: the stand-in, a fresh client sandbox,
// and the engine over the real sign-in and profile services on one API client and the sandbox's
// preferences, with a stand-in tunnel runtime, real time, and no node reachable; its diagnostic events
// are kept.

#include "engine/vpn_provider.h"
#include "services/api_client.h"
#include "services/preference_store.h"
#include "support/client_sandbox.h"
#include "support/fake_runtime_backend.h"
#include "support/provider_stub.h"

#include <memory>
#include <optional>

namespace tavrin::testing {

// One test's surroundings; they end in the reverse order of the members: the engine, the sandbox, then
// the stand-in.
class AccountBench {
public:
    AccountBench() = default;
    AccountBench(const AccountBench&) = delete;
    AccountBench& operator=(const AccountBench&) = delete;

    // Whether the stand-in listens; error() says why not.
    bool started() const { return stub && stub->started(); }
    QString error() const { return stub ? stub->error() : QStringLiteral("the stand-in was stopped"); }

    // The engine built anew on the stored preferences (the one before destroyed first), as after a
    // restart of the application.
    VpnProvider& newEngine() {
        engine.reset();
        auto api = std::make_shared<ApiClient>();
        VpnProviderCollaborators c;
        c.runtime = std::make_shared<VpnRuntimeService>(
            std::make_unique<FakeRuntimeBackend>(systemScheduler(), systemClock()));
        c.clock = &systemClock();
        c.scheduler = &systemScheduler();
        c.random = [] { return 0.5; };
        c.preferences = &sandbox.prefs();
        c.profiles = std::make_shared<ConfigServiceProfileSource>(api);
        c.account = std::make_shared<AuthServiceAccountBackend>(api, sandbox.prefs());
        c.tcpConnect = [](QString, int, Millis) -> QCoro::Task<std::optional<int>> {
            co_return std::nullopt;
        };
        c.interfaces =
            WorkingTransportMemory::listingOfNames([] { return QStringList{QStringLiteral("Wi-Fi")}; });
        events.clear();
        c.logs.event = [this](const QString& tag, const QString& text) { events << tag + ' ' + text; };
        engine = std::make_unique<VpnProvider>(std::move(c));
        return *engine;
    }

    // Reset it to take the provider's addresses away.
    std::optional<ProviderStub> stub{std::in_place};
    ClientSandbox sandbox;
    // The diagnostic event lines of the current engine, "tag text".
    QStringList events;
    std::unique_ptr<VpnProvider> engine;
};

} // namespace tavrin::testing
