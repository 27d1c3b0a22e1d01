/*
 * Builds an engine whose sign-in and profile services share one API client and the process-wide
 * preferences, while a fake backend stands in for the tunnel.
 */
#include "support/service_engine.h"

#include "services/api_client.h"
#include "services/preference_store.h"
#include "support/fake_runtime_backend.h"

namespace tavrin::testing {

std::unique_ptr<VpnProvider> makeServiceEngine() {
    auto api = std::make_shared<ApiClient>();
    VpnProviderCollaborators c;
    c.runtime = std::make_shared<VpnRuntimeService>(
        std::make_unique<FakeRuntimeBackend>(systemScheduler(), systemClock()));
    c.clock = &systemClock();
    c.scheduler = &systemScheduler();
    // A constant makes whatever the engine draws from it repeatable between runs.
    c.random = [] { return 0.5; };
    c.preferences = &PreferenceStore::instance();
    c.profiles = std::make_shared<ConfigServiceProfileSource>(api);
    c.account = std::make_shared<AuthServiceAccountBackend>(api, PreferenceStore::instance());
    // Each connect finishes at once without a value, so nothing is dialled through this
    // collaborator.
    c.tcpConnect = [](QString, int, Millis) -> QCoro::Task<std::optional<int>> { co_return std::nullopt; };
    c.interfaces =
        WorkingTransportMemory::listingOfNames([] { return QStringList{QStringLiteral("Wi-Fi")}; });
    return std::make_unique<VpnProvider>(std::move(c));
}

} // namespace tavrin::testing
