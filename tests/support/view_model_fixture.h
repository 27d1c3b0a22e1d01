#pragma once

// What the screens' view models are built over in their tests: the real engine over the fake runtime
// and account in virtual time (and its face for the view models), the language provider set to English
// and the snack bar; and the server rows' nodes and profiles.

#include "support/engine_harness.h"
#include "ui/controls/snack_bar.h"
#include "ui/language_provider.h"
#include "ui/shell/vpn_shell_engine.h"

#include <QList>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>

namespace tavrin::testing {

// A real engine's face with its manual selection scripted; every other call reaches the engine.
class SelectionScriptedEngine : public VpnShellEngine {
public:
    using VpnShellEngine::VpnShellEngine;

    std::function<QCoro::Task<bool>(QString node)> selectScript;

    QCoro::Task<bool> selectServer(QString node) override {
        return selectScript ? selectScript(std::move(node)) : VpnShellEngine::selectServer(std::move(node));
    }
};

// A test class takes it as a second base and calls setUp() in init() and tearDown() in cleanup(),
// after its own models are gone.
struct ViewModelFixture {
    std::unique_ptr<EngineHarness> harness;
    // What a view model binds as its engine: the harness's engine.
    std::unique_ptr<VpnShellEngine> shell;
    std::unique_ptr<LanguageProvider> language;
    std::unique_ptr<AppSnackBar> snackBar;

    void setUp() {
        harness = std::make_unique<EngineHarness>();
        shell = std::make_unique<VpnShellEngine>(harness->engine());
        language = std::make_unique<LanguageProvider>(*harness->prefs);
        language->setLanguage(QStringLiteral("en"));
        snackBar = std::make_unique<AppSnackBar>(harness->time);
    }
    void tearDown() {
        snackBar.reset();
        language.reset();
        shell.reset();
        harness.reset();
    }
};

// A server of the list: one enabled VLESS endpoint on the address, titled as the first server.
inline VpnEndpoint serverNode(const QString& ip, const QString& location, std::int64_t priority) {
    VpnEndpoint::Fields f;
    f.id = QStringLiteral("e-") + ip;
    f.titleKey = QStringLiteral("servers_server_1");
    f.location = location;
    f.serverIp = ip;
    f.configLink = QStringLiteral("vless://id@") + ip + QStringLiteral(":8443?type=ws#x");
    f.protocol = QStringLiteral("vless");
    f.enabled = true;
    f.priority = priority;
    return VpnEndpoint(std::move(f));
}

// A profile of these endpoints whose main link is the first one's.
inline VpnProfile profileOf(const QList<VpnEndpoint>& endpoints) {
    VpnProfile::Fields f;
    f.vlessLink = endpoints.first().configLink();
    f.endpoints = endpoints;
    return VpnProfile(std::move(f));
}

// One field of every row a view model offers the screen.
inline QStringList column(const QVariantList& rows, const char* key) {
    QStringList out;
    for (const QVariant& row : rows)
        out << row.toMap().value(QLatin1String(key)).toString();
    return out;
}

} // namespace tavrin::testing
