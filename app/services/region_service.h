#pragma once

// The user's own location (a row of the location table), whether that is the Russia region, and the
// routing policy that choosing a location applies.

#include "services/settings_service.h"

#include <QString>

#include <optional>

namespace tavrin {

class RegionService {
public:
    static constexpr auto kSelectedLocationKey = "selected_location_code";
    static constexpr auto kSplitAppsStateKey = "split_apps_state";

    explicit RegionService(PreferenceStore& store = PreferenceStore::instance())
        : _store(&store), _settings(store) {}

    std::optional<QString> getSelectedLocationCode();
    bool hasSelectedLocation();
    // The stored location's row decides; no location or an unknown code counts as Russia.
    bool isRussiaRegion();
    // Stores code, then applies the region's policy; isRussia is the flag of code's row.
    void selectLocation(const QString& code, bool isRussia);
    // Russia: only blocked destinations through the tunnel; elsewhere the kill switch. Seeds the
    // per-app state once.
    void applyPolicy(bool isRussia);

private:
    void ensureRussianAppsPopulated();

    PreferenceStore* _store;
    SettingsService _settings;
};

} // namespace tavrin
