/*
 * Supplies the fixed language and location choices as maps for QML and carries one selection
 * through to storage. select accepts only codes from the location table, which lets confirm look
 * the chosen row up again by code. Confirming sets the saving flag, stores the choice and emits
 * `done`, or clears the flag again if the store throws a standard exception.
 */
#include "ui/screens/location_language_view_model.h"

#include "models/message_keys.h"
#include "models/vpn_location.h"
#include "services/region_service.h"

#include <QDebug>
#include <QVariantMap>

#include <exception>

namespace tavrin {

namespace {

struct Language {
    const char* code;
    const char* flag;
    QLatin1String labelKey;
};

// The order here is the order of the chips.
constexpr Language kLanguages[] = {
    {"ru", "\U0001F1F7\U0001F1FA", message_keys::kLanguageRu},
    {"en", "\U0001F1EC\U0001F1E7", message_keys::kLanguageEn},
    {"zh", "\U0001F1E8\U0001F1F3", message_keys::kLanguageZh},
    {"fa", "\U0001F1EE\U0001F1F7", message_keys::kLanguageFa},
};

// The map keys are what QML reads by name, so renaming one breaks the tiles without a compile
// error.
QVariantMap tile(const VpnLocation& row) {
    return {{QStringLiteral("code"), row.code},
            {QStringLiteral("flag"), row.flag},
            {QStringLiteral("nameKey"), row.nameKey}};
}

bool isKnownCode(const QString& code) {
    for (const VpnLocation& row : vpnLocations()) {
        if (row.code == code)
            return true;
    }
    return false;
}

} // namespace

// Keeps only a pointer to the store, which must therefore outlive this object.
LocationLanguageViewModel::LocationLanguageViewModel(PreferenceStore& store, QObject* parent)
    : QObject(parent), _store(&store) {}

QVariantList LocationLanguageViewModel::languages() {
    QVariantList list;
    for (const Language& language : kLanguages) {
        list << QVariantMap{{QStringLiteral("code"), QString::fromUtf8(language.code)},
                            {QStringLiteral("flag"), QString::fromUtf8(language.flag)},
                            {QStringLiteral("labelKey"), QString(language.labelKey)}};
    }
    return list;
}

QVariantMap LocationLanguageViewModel::domestic() {
    return tile(locationByCode(QStringLiteral("ru")));
}

// Leaves out rows marked as Russia, since domestic supplies that tile separately.
QVariantList LocationLanguageViewModel::abroad() {
    QVariantList list;
    for (const VpnLocation& row : vpnLocations()) {
        if (!row.isRussia)
            list << tile(row);
    }
    return list;
}

// Ignored while saving, so the stored code cannot differ from the one shown. Choosing the current
// tile again emits nothing.
void LocationLanguageViewModel::select(const QString& code) {
    if (_saving || code == _selected || !isKnownCode(code))
        return;
    _selected = code;
    emit changed();
}

void LocationLanguageViewModel::confirm() {
    if (!canContinue())
        return;
    // Set before the store is touched, which makes canContinue false and turns away a repeated
    // confirm.
    _saving = true;
    emit changed();
    try {
        RegionService(*_store).selectLocation(_selected, locationByCode(_selected).isRussia);
    } catch (const std::exception& error) {
        qWarning().noquote() << "location: could not store" << _selected << "-" << error.what();
        _saving = false;
        emit changed();
        return;
    }
    // Saving stays set: the screen is on its way out and a second continue stores nothing.
    emit done();
}

} // namespace tavrin
