/*
 * Reads and writes the transport choice and the routing mode as texts and flags in the preference
 * store. Values are checked on the way in and out: an unknown transport choice falls back to one
 * derived from the endpoint id or to "auto", and an unknown routing text falls back to the kill
 * switch. The two static protocolFrom functions map endpoint data to a choice for both the getter
 * and the migration. The routing mode and the kill-switch flags are separate entries that
 * setRoutingMode keeps in step.
 */
#include "services/settings_service.h"

#include "base/uri.h"

#include <array>
#include <utility>

namespace tavrin {

namespace {

QString key(const char* name) {
    return QLatin1String(name);
}

QString normalised(const QString& text) {
    return text.trimmed().toLower();
}

// The routing modes and their stored texts.
constexpr std::array<std::pair<RoutingMode, const char*>, 4> kModeTexts = {{
    {RoutingMode::standard, "standard"},
    {RoutingMode::blockedThroughVpn, "blocked_vpn"},
    {RoutingMode::russianAppsDirect, "ru_direct"},
    {RoutingMode::killSwitch, "kill_switch"},
}};
constexpr auto kNoModeText = "none";

} // namespace

const QStringList& SettingsService::supportedProtocols() {
    static const QStringList list = {QStringLiteral("vless_reality"), QStringLiteral("vless_httpupgrade"),
                                     QStringLiteral("vless_ws"),      QStringLiteral("trojan_ws"),
                                     QStringLiteral("anytls"),        QStringLiteral("hy2"),
                                     QStringLiteral("tuic")};
    return list;
}

bool SettingsService::isKnownChoice(const QString& choice) {
    // The comparison is exact, so "TUIC" or a padded text is unknown; callers that accept free
    // text normalise it first.
    return choice == QLatin1String(kAutoProtocol) || supportedProtocols().contains(choice);
}

QString SettingsService::getSelectedProtocol() {
    if (const auto stored = _store->getString(key(kSelectedProtocolKey)); stored && isKnownChoice(*stored))
        return *stored;
    // Reached when nothing is stored and also when the stored text is unknown; in the second case
    // the derived choice overwrites it.
    if (const auto derived = protocolFromEndpointId(_store->getString(key(kSelectedEndpointIdKey)))) {
        _store->setString(key(kSelectedProtocolKey), *derived);
        return *derived;
    }
    return QLatin1String(kAutoProtocol);
}

void SettingsService::setSelectedProtocol(const QString& choice) {
    _store->setString(key(kSelectedProtocolKey),
                      isKnownChoice(choice) ? choice : QLatin1String(kAutoProtocol));
}

void SettingsService::migrateProtocolPreferenceOnce() {
    if (_store->getBool(key(kProtocolResetKey)).value_or(false))
        return;
    _store->setString(key(kSelectedProtocolKey), QLatin1String(kAutoProtocol));
    // The flag is written last, so if storing the choice throws, the reset is tried again on the
    // next call.
    _store->setBool(key(kProtocolResetKey), true);
}

void SettingsService::migrateSelectedProtocolFromEndpoint(const QString& link, const QString& endpointId,
                                                          const QString& protocol) {
    // Presence alone decides, so even an unknown stored text blocks this migration, and so does
    // the "auto" written by migrateProtocolPreferenceOnce.
    if (_store->contains(key(kSelectedProtocolKey)))
        return;
    std::optional<QString> choice = protocolFromEndpoint(link, protocol);
    if (!choice) {
        if (endpointId.trimmed().isEmpty())
            return;
        choice = protocolFromEndpointId(endpointId).value_or(QLatin1String(kAutoProtocol));
    }
    _store->setString(key(kSelectedProtocolKey), *choice);
}

std::optional<QString> SettingsService::protocolFromEndpoint(const QString& link, const QString& protocol) {
    const QString p = normalised(protocol);
    if (p == QLatin1String("hy2") || p == QLatin1String("hysteria2"))
        return QStringLiteral("hy2");
    if (p == QLatin1String("anytls") || p == QLatin1String("tuic"))
        return p;
    if (p == QLatin1String("trojan"))
        return QStringLiteral("trojan_ws");
    // The protocols above map to one choice each without looking at the link. Only vless needs it,
    // because its choice depends on the link's parameters.
    if (p != QLatin1String("vless"))
        return std::nullopt;
    // The one share-link reader, so a link with repeated parameters or '+' reads here as it did when
    // the link was validated and merged.
    const std::optional<ShareUri> uri = ShareUri::parse(link);
    if (!uri)
        return QStringLiteral("vless_ws");
    // Security is tested before the transport type, so a link with security=reality and type=ws
    // gives "vless_reality".
    if (normalised(uri->parameter(QStringLiteral("security")).value_or(QString())) ==
        QLatin1String("reality"))
        return QStringLiteral("vless_reality");
    std::optional<QString> type = uri->parameter(QStringLiteral("type"));
    if (!type)
        type = uri->parameter(QStringLiteral("transport"));
    const QString transport = normalised(type.value_or(QString()));
    if (transport == QLatin1String("httpupgrade") || transport == QLatin1String("http_upgrade"))
        return QStringLiteral("vless_httpupgrade");
    // The catch-all for vless: type=ws, a missing type and an unfamiliar one such as type=grpc end
    // here alike.
    return QStringLiteral("vless_ws");
}

std::optional<QString> SettingsService::protocolFromEndpointId(const std::optional<QString>& endpointId) {
    if (!endpointId)
        return std::nullopt;
    const QString id = normalised(*endpointId);
    if (id.isEmpty())
        return std::nullopt;
    // First hit wins: "reality" before "vless", "trojan" before "ws".
    static const std::array<std::pair<const char*, const char*>, 10> tests = {{
        {"httpupgrade", "vless_httpupgrade"},
        {"http_upgrade", "vless_httpupgrade"},
        {"reality", "vless_reality"},
        {"anytls", "anytls"},
        {"tuic", "tuic"},
        {"trojan", "trojan_ws"},
        {"vless", "vless_ws"},
        {"ws", "vless_ws"},
        {"hy2", "hy2"},
        {"hysteria", "hy2"},
    }};
    // With "nl-vless-reality" both "reality" and "vless" occur, and the earlier row gives
    // "vless_reality". A new row must therefore stand before any more general needle that its ids
    // also contain.
    for (const auto& [needle, choice] : tests)
        if (id.contains(QLatin1String(needle)))
            return QLatin1String(choice);
    return std::nullopt;
}

std::optional<RoutingMode> SettingsService::getRoutingMode() {
    if (!_store->contains(key(kRoutingModeKey)))
        return getKillSwitchEnabled() ? RoutingMode::killSwitch : RoutingMode::russianAppsDirect;
    // A mode entry that exists but yields no string becomes the empty text, which matches no row
    // and so ends as the kill switch.
    const QString text = _store->getString(key(kRoutingModeKey)).value_or(QString());
    if (text == QLatin1String(kNoModeText))
        return std::nullopt;
    // Matching is exact: "ru_direct" gives its mode, while "RU_direct" is unrecognised and falls
    // through to the kill switch.
    for (const auto& [mode, stored] : kModeTexts)
        if (mode != RoutingMode::killSwitch && text == QLatin1String(stored))
            return mode;
    return RoutingMode::killSwitch; // "kill_switch" and anything unrecognised
}

QString SettingsService::routingModeStoredWord(std::optional<RoutingMode> mode) {
    for (const auto& [m, stored] : kModeTexts)
        if (mode == m)
            return QLatin1String(stored);
    return QLatin1String(kNoModeText);
}

void SettingsService::setRoutingMode(std::optional<RoutingMode> mode) {
    _store->setString(key(kRoutingModeKey), routingModeStoredWord(mode));
    // Any other mode, no mode included, clears both flags, so they do not contradict the mode just
    // stored.
    setKillSwitchEnabled(mode == RoutingMode::killSwitch);
}

bool SettingsService::getKillSwitchEnabled() {
    // A current flag stored as false wins over an older one stored as true; the older name counts
    // only when the current one is absent.
    if (const auto current = _store->getBool(key(kKillSwitchEnabledKey)))
        return *current;
    return _store->getBool(key(kKillSwitchLegacyKey)).value_or(false);
}

// This leaves the stored routing mode alone, and getRoutingMode consults the flags only while no
// mode is stored. To change the mode itself, call setRoutingMode.
void SettingsService::setKillSwitchEnabled(bool enabled) {
    _store->setBool(key(kKillSwitchEnabledKey), enabled);
    _store->setBool(key(kKillSwitchLegacyKey), enabled);
}

} // namespace tavrin
