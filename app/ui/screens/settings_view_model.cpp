/*
 * Keeps the stored connection choices as plain fields for the screen and turns each change into a
 * write, a change signal and, on a connected tunnel, a re-apply. load() fills the fields from the
 * preference store; the setters write through store(), which calls load() again when a write
 * throws, so the screen falls back to the stored values. The routing mode and ad blocking are
 * shown before their write, the protocol and location only after it succeeded. The tables at the
 * top supply the option lists.
 */
#include "ui/screens/settings_view_model.h"

#include "base/async.h"
#include "config/build_config.h"
#include "models/message_keys.h"
#include "models/routing_mode.h"
#include "models/vpn_location.h"
#include "runtime/route_lists.h"
#include "services/external_link_service.h"
#include "services/region_service.h"
#include "services/settings_service.h"
#include "ui/shell/guarded.h"

#include <QDebug>
#include <QVariantMap>

#include <exception>

namespace tavrin {

namespace {

// label is a translation key for "auto" and finished display text for the other rows; the struct
// doesn't tell them apart, so its readers compare value with "auto".
struct Option {
    const char* value;
    const char* label;
};

// protocolLabels() and protocolIndex() both count along this table, which is what makes an index
// point at its own label. "auto" has to stay first, because protocolIndex() answers 0 for a value
// it can't find.
constexpr Option kProtocols[] = {
    {"auto", "mode_auto"},
    {"vless_reality", "VLESS Reality"},
    {"hy2", "Hysteria2"},
    {"vless_ws", "VLESS WS"},
    {"vless_httpupgrade", "VLESS HTTPUpgrade"},
    {"trojan_ws", "Trojan WS"},
    {"anytls", "AnyTLS"},
    {"tuic", "TUIC"},
};

struct ModeRow {
    RoutingMode mode;
    const char* icon;
    const char* titleKey;
    const char* hintKey;
};

constexpr ModeRow kModes[] = {
    {RoutingMode::standard, "globe", "mode_standard", "mode_standard_hint"},
    {RoutingMode::blockedThroughVpn, "lock_open", "mode_blocked_vpn", "mode_blocked_vpn_hint"},
    {RoutingMode::russianAppsDirect, "split", "mode_ru_direct", "mode_ru_direct_hint"},
    {RoutingMode::killSwitch, "shield", "mode_kill_switch", "mode_kill_switch_hint"},
};

struct LanguageChoice {
    const char* code;
    QLatin1String labelKey;
};
constexpr LanguageChoice kLanguages[] = {{"ru", message_keys::kLanguageRu},
                                         {"en", message_keys::kLanguageEn},
                                         {"zh", message_keys::kLanguageZh},
                                         {"fa", message_keys::kLanguageFa}};

// Wraps the text in U+2066 (left-to-right isolate) and U+2069 (pop isolate), so that inside
// right-to-left text, such as Persian, a leading "@" or a dot keeps its place.
QString isolated(const QString& text) {
    return QChar(0x2066) + text + QChar(0x2069);
}

// A string_view need not end in a zero byte, so its length is passed along.
QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), qsizetype(text.size()));
}

// An absent mode becomes kNoMode (-1), any other its enum value, so killSwitch gives 3.
int modeIndex(std::optional<RoutingMode> mode) {
    return mode ? static_cast<int>(*mode) : SettingsViewModel::kNoMode;
}

} // namespace

SettingsViewModel::SettingsViewModel(PreferenceStore& store, QObject* parent)
    : ScreenViewModel(parent), _store(&store) {
    load();
}

QVariantList SettingsViewModel::protocolOptions() {
    QVariantList list;
    for (const Option& option : kProtocols) {
        const QString value = QLatin1String(option.value);
        // The list is static and has no language at hand, so the "auto" key goes out untranslated
        // and labelIsKey tells the reader to translate it.
        list << QVariantMap{{QStringLiteral("value"), value},
                            {QStringLiteral("label"), QLatin1String(option.label)},
                            {QStringLiteral("labelIsKey"), value == QLatin1String("auto")}};
    }
    return list;
}

QStringList SettingsViewModel::protocolLabels() const {
    QStringList labels;
    for (const Option& option : kProtocols) {
        const QString label = QLatin1String(option.label);
        labels << (QLatin1String(option.value) == QLatin1String("auto") ? t(label) : label);
    }
    return labels;
}

QVariantList SettingsViewModel::modeOptions() const {
    QVariantList list;
    for (const ModeRow& row : kModes) {
        const int mode = static_cast<int>(row.mode);
        // With no mode on, _routingMode is -1 and equals no row's mode, so no row is selected.
        list << QVariantMap{{QStringLiteral("mode"), mode},
                            {QStringLiteral("name"), SettingsService::routingModeStoredWord(row.mode)},
                            {QStringLiteral("icon"), QLatin1String(row.icon)},
                            {QStringLiteral("title"), t(QLatin1String(row.titleKey))},
                            {QStringLiteral("hint"), t(QLatin1String(row.hintKey))},
                            {QStringLiteral("selected"), mode == _routingMode}};
    }
    return list;
}

QVariantList SettingsViewModel::locations() {
    QVariantList list;
    for (const VpnLocation& row : vpnLocations()) {
        list << QVariantMap{{QStringLiteral("code"), row.code},
                            {QStringLiteral("flag"), row.flag},
                            {QStringLiteral("nameKey"), row.nameKey}};
    }
    return list;
}

QVariantList SettingsViewModel::languages() {
    QVariantList list;
    for (const auto& language : kLanguages) {
        list << QVariantMap{{QStringLiteral("code"), QLatin1String(language.code)},
                            {QStringLiteral("labelKey"), QString(language.labelKey)}};
    }
    return list;
}

QString SettingsViewModel::version() {
    return QStringLiteral("v") + fromView(config::kAppVersion);
}

QString SettingsViewModel::siteText() {
    return isolated(fromView(config::kWebSiteHost));
}

QString SettingsViewModel::channelText() {
    return isolated(QStringLiteral("@") + fromView(config::kNewsChannel));
}

int SettingsViewModel::protocolIndex() const {
    for (int i = 0; i < int(std::size(kProtocols)); ++i) {
        if (_protocol == QLatin1String(kProtocols[i].value))
            return i;
    }
    return 0;
}

QString SettingsViewModel::locationNameKey() const {
    return locationByCode(_location).nameKey;
}

void SettingsViewModel::load() {
    guarded("settings load", [this] {
        SettingsService settings(*_store);
        _routingMode = modeIndex(settings.getRoutingMode());
        const QString protocol = settings.getSelectedProtocol();
        // A stored word that is no known choice is shown as "auto"; the store keeps its word.
        _protocol = SettingsService::isKnownChoice(protocol) ? protocol : QStringLiteral("auto");
        _location = RegionService(*_store).getSelectedLocationCode().value_or(QStringLiteral("ru"));
        _adBlock = AdBlockService::isEnabled(*_store);
        // Emitted once, after all four fields are set, so that a reader never sees a mix of old
        // and new choices.
        emit changed();
    });
}

// Catches std::exception only. The load() after a failure also undoes a field that the caller
// changed ahead of the write, and tells the screen so.
template <typename Store> bool SettingsViewModel::store(const char* what, Store&& write) {
    try {
        write();
        return true;
    } catch (const std::exception& error) {
        qWarning().noquote() << "settings: could not store" << what << "-" << error.what();
    }
    load();
    return false;
}

void SettingsViewModel::setModeSwitch(int mode, bool on) {
    // The bounds come before the cast to RoutingMode below, so only 0 to 3 can reach the store.
    if (mode < 0 || mode > static_cast<int>(RoutingMode::killSwitch))
        return;
    const int next = on ? mode : kNoMode;
    // Switching off a mode that isn't the current one changes nothing: with mode 3 on, (1, false)
    // returns here, while (3, false) goes on and stores no mode.
    if (!on && _routingMode != mode)
        return;
    _routingMode = next;
    emit changed();
    const std::optional<RoutingMode> stored =
        next == kNoMode ? std::nullopt : std::optional<RoutingMode>(static_cast<RoutingMode>(next));
    if (store("routing mode", [&] { SettingsService(*_store).setRoutingMode(stored); }))
        applyToLiveTunnel();
}

void SettingsViewModel::saveProtocol(const QString& value) {
    if (value.isEmpty() || value == _protocol)
        return;
    // The write comes first: if it fails, neither the engine nor the field takes the new protocol.
    if (!store("protocol", [&] { SettingsService(*_store).setSelectedProtocol(value); }))
        return;
    if (_engine)
        _engine->setSelectedProtocol(value);
    _protocol = SettingsService::isKnownChoice(value) ? value : QStringLiteral("auto");
    emit changed();
    applyToLiveTunnel();
}

void SettingsViewModel::setAdBlock(bool enabled) {
    if (enabled == _adBlock)
        return;
    _adBlock = enabled;
    emit changed();
    if (store("ad blocking", [&] { AdBlockService::setEnabled(enabled, *_store); }))
        applyToLiveTunnel();
}

void SettingsViewModel::selectLocation(const QString& code) {
    if (code == _location)
        return;
    const VpnLocation& row = locationByCode(code);
    // The lookup can hand back a row for another code, so an unknown code is recognised by the
    // mismatch and nothing is stored.
    if (row.code != code)
        return;
    if (!store("location", [&] { RegionService(*_store).selectLocation(code, row.isRussia); }))
        return;
    _location = code;
    // The mode is read back because the location write also receives isRussia; the switches then
    // show whatever mode is stored after it.
    _routingMode = modeIndex(SettingsService(*_store).getRoutingMode());
    emit changed();
    applyToLiveTunnel();
}

void SettingsViewModel::applyToLiveTunnel() {
    // In any state but connected the change stays in the store, with no re-apply and no notice.
    if (!_engine || _engine->state() != VpnState::connected)
        return;
    _engine->reapplyIfConnected();
    showSnack(t(message_keys::kApplyingSettings));
}

void SettingsViewModel::openSite() {
    startDetached(ExternalLinkService::open(QStringLiteral("https://") + fromView(config::kWebSiteHost)),
                  QStringLiteral("open site"));
}

void SettingsViewModel::openChannel() {
    startDetached(ExternalLinkService::openTelegram(fromView(config::kNewsChannel)),
                  QStringLiteral("open channel"));
}

void SettingsViewModel::logout() {
    // The engine signs out before the login screen replaces all others; without an engine the
    // screen still changes.
    if (_engine)
        _engine->logout();
    if (_router)
        _router->pushAndRemoveAll(QLatin1String(AppRouter::kLogin));
}

} // namespace tavrin
