#pragma once

// The engine on the whole road: the real runtime with its own core in system-proxy mode (no elevation,
// no core service), a profile of two v2ray nodes' own links with one endpoint each and both nodes'
// addresses allowed as exits, and every console line the engine writes kept with its time.

#include "engine/vpn_provider.h"
#include "models/vpn_profile.h"

#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace tavrin {
class PreferenceStore;
class VpnRuntimeService;
class WindowsCommandEmulator;
class WindowsVpnService;
} // namespace tavrin

namespace tavrin::testing {

class V2rayNode;

class TwoNodeEngine {
public:
    // runtimeDir holds the runtime's files; the emulator and the store must outlive the engine.
    TwoNodeEngine(const QString& runtimeDir, WindowsCommandEmulator& emulator, PreferenceStore& store,
               const V2rayNode& first, const V2rayNode& second);
    ~TwoNodeEngine();

    // Endpoints "n1-vless_ws" and "n2-vless_ws" with the nodes' links.
    static VpnProfile profileOf(const V2rayNode& first, const V2rayNode& second);

    VpnProvider& engine() { return *_engine; }
    VpnRuntimeService& runtime() { return *_runtime; }
    WindowsVpnService& backend() { return *_backend; }

    bool connectedOn(const QString& node) const;
    // Milliseconds since construction.
    qint64 now() const { return _clock.elapsed(); }
    // When the first line holding text at or after since was written.
    std::optional<qint64> lineAt(const QString& text, qint64 since = 0) const;
    bool hasLine(const QString& text) const { return lineAt(text).has_value(); }
    QString text() const;

private:
    struct Line {
        qint64 at;
        QString text;
    };
    QElapsedTimer _clock;
    QList<Line> _lines;
    WindowsVpnService* _backend = nullptr; // owned by the runtime service
    std::shared_ptr<VpnRuntimeService> _runtime;
    std::unique_ptr<VpnProvider> _engine;
};

} // namespace tavrin::testing
