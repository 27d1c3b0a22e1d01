#pragma once

// The connection engine on the whole road, as the application builds it: the real runtime backend and
// the real profile service and sign-in against the provider stand-in, real TCP connects, all in a fresh
// client sandbox. The runtime runs its own core (no core service installed) unless the engine is given
// the core service to talk to. The stand-in's account holds one VLESS endpoint per node whose links
// the test gives, so the v2ray nodes' random secrets match.

#include "engine/vpn_provider.h"
#include "support/client_sandbox.h"
#include "support/own_core_machine.h"
#include "support/provider_stub.h"
#include "support/service_runner.h"
#include "support/tunnel_nodes.h"

#include <QElapsedTimer>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace tavrin {
class WindowsVpnService;
}

namespace tavrin::testing {

// The provider stand-in with one signed-in device and its account.
class RoadProvider {
public:
    // stubArgs go to the stand-in, e.g. a world's WorldNodes::providerArgs().
    explicit RoadProvider(QStringList stubArgs = {});
    bool started() const { return _stub.started(); }
    QString error() const { return _stub.error(); }
    ProviderStub& stub() { return _stub; }

    // The world's nodes: "n<i>", VLESS on node address i with links[i-1], which the account's profile
    // offers as "n<i>-vless" with their addresses as exits and the signed manifest names.
    void seedProfile(const QStringList& links);

    static const QString kToken;
    static const QString kDevice;
    static constexpr std::int64_t kUser = 100001;

private:
    ProviderStub _stub;
};

// The peers every whole-road engine meets besides its nodes: the provider stand-in and the trace
// service that tells each node's exit address.
struct RoadPeers {
    RoadProvider provider;
    TraceProcess trace;
    bool started() const { return provider.started() && trace.started(); }
    QString error() const {
        return provider.error() + (trace.started() ? QString() : QStringLiteral("the trace service is down"));
    }
    // Starts a VLESS node on a into first and one on b into second, and offers both, in that order, as
    // the provider's profile; the nodes' errors when one does not start.
    QString offerTwoNodes(std::unique_ptr<V2rayNode>& first, std::unique_ptr<V2rayNode>& second,
                          const QString& a, const QString& b);
};

// The core service program of this build (TAVRIN_SERVICE_PROGRAM) with a core beside it (the stand-in
// or the real one, admitted by its digest), admitting this program as its application: installed and
// answering.
class RoadService {
public:
    explicit RoadService(RoadCore core = RoadCore::standIn);
    bool started() const { return _started; }
    QString error() const;
    QString socketPath() const { return _runner.socketPath(); }
    // The core the service runs now; 0 when none runs.
    qint64 coreProcessId();

private:
    ServiceRunner _runner;
    bool _started = false;
};

// One engine in its own sandbox (preferences, data-protection key, emulated machine, runtime folder).
class RoadEngine {
public:
    struct Options {
        // The core service every start goes through; none: not installed, every start runs the own core
        // in system-proxy mode. It must outlive the engine.
        const RoadService* service = nullptr;
        // The core the own-process starts run.
        RoadCore core = RoadCore::standIn;
        // The emulated user is an administrator: without a service the start runs the own core with a
        // TUN adapter, its files in the administrators' folder of the engine's own.
        bool elevated = false;
    };

    RoadEngine() : RoadEngine(Options{}) {}
    explicit RoadEngine(Options options);
    ~RoadEngine();
    RoadEngine(const RoadEngine&) = delete;
    RoadEngine& operator=(const RoadEngine&) = delete;

    VpnProvider& engine() { return *_engine; }
    VpnRuntimeService& runtime() { return *_runtime; }
    WindowsVpnService& backend() { return *_backend; }
    WindowsCommandEmulator& machine() { return _sandbox.machine(); }
    PreferenceStore& prefs() { return _sandbox.prefs(); }
    // The runtime's folder: the configuration document and the core's copy while one runs.
    QString runtimeFolder() const;

    // The state once it is connected or error, or the state at the limit.
    QCoro::Task<VpnState> settled(std::chrono::milliseconds limit);
    // Connected with the endpoint on this node address active.
    bool connectedOn(const QString& node) const;
    // The emulated user's proxy settings, one "name=data" per value ("<absent>" for a missing one).
    QStringList proxySettings();
    // The exit address the trace service sees through the runtime's path; none when the check fails.
    std::optional<QString> exitAddress();

    // Every line the engine wrote: console "TAG text", log and event lines "tag text".
    QStringList console, logLines, events;
    // Milliseconds since construction.
    qint64 now() const { return _clock.elapsed(); }
    // When the first line of any kind holding text at or after since was written.
    std::optional<qint64> lineAt(const QString& text, qint64 since = 0) const;
    bool hasLine(const QString& text) const { return lineAt(text).has_value(); }
    // Everything in the order written, for a failure message.
    QString transcript() const;

private:
    struct Line {
        qint64 at;
        QString text;
    };
    QElapsedTimer _clock;
    QList<Line> _lines;
    ClientSandbox _sandbox;
    QTemporaryDir _dir;
    WindowsVpnService* _backend = nullptr; // owned by the runtime service
    std::shared_ptr<VpnRuntimeService> _runtime;
    std::unique_ptr<VpnProvider> _engine;
};

// Ends (SIGKILL) every child of this process whose program lies under folder, and waits until each
// has gone.
void endCoresUnder(const QString& folder);

// A VLESS share link over WebSocket and TLS to a node that does not exist (any secret).
QString absentNodeLink(const QString& address);

} // namespace tavrin::testing
