/*
 * Assembles a VpnProvider that can connect through two given v2ray nodes. The runtime is a
 * WindowsVpnService on the caller's command emulator, while the profile and account come from
 * fakes. Console and event output is collected in _lines with the milliseconds since construction,
 * and lineAt and text read it back. The emulator and the store are passed on by pointer, so the
 * caller must keep both alive as long as this object.
 */
#include "support/two_node_engine.h"

#include "engine/engine_collaborators.h"
#include "platform/pipe_transport.h"
#include "platform/windows_command_emulator.h"
#include "services/runtime/vpn_runtime_service.h"
#include "services/runtime/windows_service_client.h"
#include "services/runtime/windows_vpn_service.h"
#include "support/engine_harness.h"
#include "support/profile_builder.h"
#include "support/tunnel_nodes.h"

#include <QDir>

namespace tavrin::testing {

using namespace std::chrono_literals;

VpnProfile TwoNodeEngine::profileOf(const V2rayNode& first, const V2rayNode& second) {
    VpnProfile::Fields profile;
    for (const VpnEndpoint& e : ProfileBuilder()
                                    .node(first.address(), QStringLiteral("Finland"))
                                    .node(second.address(), QStringLiteral("Netherlands"))
                                    .transports({QStringLiteral("vless_ws")})
                                    .endpoints()) {
        VpnEndpoint::Fields f = e.fields();
        // The builder knows only addresses, so the share link is matched back by address; two
        // nodes with the same address would both get the first one's link.
        f.configLink = f.serverIp == first.address() ? first.link() : second.link();
        profile.endpoints << VpnEndpoint(f);
    }
    profile.allowedExitIps = QStringList{first.address(), second.address()};
    return VpnProfile(profile);
}

TwoNodeEngine::TwoNodeEngine(const QString& runtimeDir, WindowsCommandEmulator& emulator, PreferenceStore& store,
                       const V2rayNode& first, const V2rayNode& second) {
    _clock.start();
    const QDir folder(runtimeDir);
    WindowsVpnService::Options options;
    options.runner = &emulator;
    options.store = &store;
    options.runtimeDir = folder.filePath(QStringLiteral("vpn"));
    options.bundledCoreProgram = qEnvironmentVariable("TAVRIN_CORE_PROGRAM");
    // Nothing here creates this socket or the program under missing/, so in a fresh runtimeDir the
    // client finds no service.
    options.serviceClient = std::make_shared<WindowsServiceClient>(
        makeLocalSocketTransport(folder.filePath(QStringLiteral("none.sock"))), &emulator, systemScheduler(),
        folder.filePath(QStringLiteral("missing/tavrin_vpn_service")));
    auto backend = std::make_unique<WindowsVpnService>(options);
    // Taken before the move, which leaves backend empty. _runtime owns the object, and _backend
    // only points at it.
    _backend = backend.get();
    _runtime = std::make_shared<VpnRuntimeService>(std::move(backend));

    auto profiles = std::make_shared<FakeProfileSource>(systemScheduler());
    profiles->refreshes.push_back({0ms, FakeProfileSource::fresh(profileOf(first, second)), nullptr});
    // Starts from the production set, so a collaborator that is not replaced below stays the
    // production one.
    VpnProviderCollaborators c = VpnProviderCollaborators::production();
    c.runtime = _runtime;
    c.preferences = &store;
    c.profiles = profiles;
    c.account = std::make_shared<FakeAccountBackend>(systemScheduler());
    c.interfaces =
        WorkingTransportMemory::listingOfNames([] { return QStringList{QStringLiteral("wlan0")}; });
    // The callbacks hold this, so the object must stay where it is while the engine lives. Tag and
    // text are joined by a space, which lets a search cover both.
    c.logs.console = [this](const char* tag, const QString& text) {
        _lines.push_back({_clock.elapsed(), QLatin1String(tag) + QLatin1Char(' ') + text});
    };
    // These lines are dropped, so lineAt and text never see them.
    c.logs.log = [](const QString&, const QString&) {};
    c.logs.event = [this](const QString& tag, const QString& text) {
        _lines.push_back({_clock.elapsed(), tag + QLatin1Char(' ') + text});
    };
    _engine = std::make_unique<VpnProvider>(std::move(c));
}

TwoNodeEngine::~TwoNodeEngine() = default;

bool TwoNodeEngine::connectedOn(const QString& node) const {
    return _engine->status().state() == VpnState::connected && _engine->activeEndpoint() &&
           _engine->activeEndpoint()->serverIp() == node;
}

// Gives the time of the first match at or after since, not its index: with matches at 100 and 900,
// a since of 500 gives 900. Pass the result plus 1 to look for a later one.
std::optional<qint64> TwoNodeEngine::lineAt(const QString& text, qint64 since) const {
    for (const Line& line : _lines)
        if (line.at >= since && line.text.contains(text))
            return line.at;
    return std::nullopt;
}

QString TwoNodeEngine::text() const {
    QStringList all;
    for (const Line& line : _lines)
        all << line.text;
    return all.join(u'\n');
}

} // namespace tavrin::testing
