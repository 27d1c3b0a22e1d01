#pragma once

// Typed access to the connection choices in the preference store: the transport choice with its
// migrations, and the routing mode with its kill-switch flags. Nothing is cached, so any number of
// instances may exist. Failures of the store (PreferenceStoreError) pass to the caller.

#include "models/routing_mode.h"
#include "services/preference_store.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tavrin {

class SettingsService {
public:
    static constexpr auto kSelectedProtocolKey = "selected_protocol";
    static constexpr auto kProtocolResetKey = "protocol_pref_reset_tcp_first_20260815";
    static constexpr auto kRoutingModeKey = "routing_mode";
    static constexpr auto kKillSwitchEnabledKey = "kill_switch_enabled";
    static constexpr auto kKillSwitchLegacyKey = "kill_switch";
    // Owned by the engine; read here to derive a transport choice.
    static constexpr auto kSelectedEndpointIdKey = "vpn_selected_endpoint_id";

    // No preference: the engine chooses.
    static constexpr auto kAutoProtocol = "auto";
    // The transport choices besides "auto", as stored and as the engine's transport keys.
    static const QStringList& supportedProtocols();
    static bool isKnownChoice(const QString& choice);

    explicit SettingsService(PreferenceStore& store = PreferenceStore::instance()) : _store(&store) {}

    // The stored choice when it is known; else the one derived from the picked endpoint's id (then
    // stored); else "auto" (not stored).
    QString getSelectedProtocol();
    // Stores choice when it is known, else "auto".
    void setSelectedProtocol(const QString& choice);
    // Once per installation: back to "auto", whatever an older version stored.
    void migrateProtocolPreferenceOnce();
    // Only when no choice is stored at all: the choice of the picked endpoint's link and protocol, else
    // of its non-blank id (or "auto" when that gives none). Null texts count as absent.
    void migrateSelectedProtocolFromEndpoint(const QString& link, const QString& endpointId,
                                             const QString& protocol);

    // The transport key of an endpoint; none for an unsupported protocol.
    static std::optional<QString> protocolFromEndpoint(const QString& link, const QString& protocol);
    // A transport key guessed from an endpoint id such as "nl-vless-reality"; none when nothing fits.
    static std::optional<QString> protocolFromEndpointId(const std::optional<QString>& endpointId);

    // Stored text "none" is no mode; an unrecognised text reads as the kill switch; without a stored
    // mode the kill-switch flags decide between the kill switch and domestic-direct.
    std::optional<RoutingMode> getRoutingMode();
    // The text a mode is stored as ("standard", "blocked_vpn", "ru_direct", "kill_switch"); "none" for
    // no mode. Log lines that name the stored mode use it too.
    static QString routingModeStoredWord(std::optional<RoutingMode> mode);
    void setRoutingMode(std::optional<RoutingMode> mode);
    // The current flag, else its older name, else false.
    bool getKillSwitchEnabled();
    // Writes both the current and the older flag.
    void setKillSwitchEnabled(bool enabled);

private:
    PreferenceStore* _store;
};

} // namespace tavrin
