#pragma once

// The connection engine on the whole road, as the application builds it: the real runtime backend
// (its own core, no core service installed) and the real profile service and sign-in against the
// provider stand-in, real TCP connects, all in a fresh client sandbox. The stand-in's account holds
// one VLESS endpoint per node whose links the test gives, so the v2ray nodes' random secrets match.

#include "engine/vpn_provider.h"
#include "support/client_sandbox.h"
#include "support/provider_stub.h"

#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace tavrin::testing {

// The provider stand-in with one signed-in device and its account.
class RoadProvider {
public:
    RoadProvider();
    bool started() const { return _stub.started(); }
    QString error() const { return _stub.error(); }
    ProviderStub& stub() { return _stub; }

    // The account's profile: endpoint "n<i>-vless" on 203.0.113.<i> with links[i-1], the ids of the
    // signed manifest's nodes, both nodes' addresses allowed as exits.
    void seedProfile(const QStringList& links);

    static const QString kToken;
    static const QString kDevice;
    static constexpr std::int64_t kUser = 100001;

private:
    ProviderStub _stub;
};

// One engine in its own sandbox (preferences, data-protection key, emulated machine, runtime folder).
class RoadEngine {
public:
    RoadEngine();
    ~RoadEngine();
    RoadEngine(const RoadEngine&) = delete;
    RoadEngine& operator=(const RoadEngine&) = delete;

    VpnProvider& engine() { return *_engine; }
    VpnRuntimeService& runtime() { return *_runtime; }
    WindowsCommandEmulator& machine() { return _sandbox.machine(); }
    PreferenceStore& prefs() { return _sandbox.prefs(); }

    // The state once it is connected or error, or the state at the limit.
    QCoro::Task<VpnState> settled(std::chrono::milliseconds limit);
    // The emulated user's proxy settings, one "name=data" per value ("<absent>" for a missing one).
    QStringList proxySettings();

    // Every line the engine wrote: console "TAG text", log and event lines "tag text".
    QStringList console, logLines, events;
    // Everything, for a failure message.
    QString transcript() const;

private:
    ClientSandbox _sandbox;
    QTemporaryDir _dir;
    std::shared_ptr<VpnRuntimeService> _runtime;
    std::unique_ptr<VpnProvider> _engine;
};

// A VLESS share link over WebSocket and TLS to a node that does not exist (any secret).
QString absentNodeLink(const QString& address);

} // namespace tavrin::testing
