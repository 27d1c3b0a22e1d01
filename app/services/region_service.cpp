/*
 * Stores the chosen location code and turns the choice into a routing mode, seeding the per-app
 * state along the way if it has none yet.
 */
#include "services/region_service.h"

#include "base/json.h"
#include "models/split_app.h"
#include "models/vpn_location.h"

namespace tavrin {

std::optional<QString> RegionService::getSelectedLocationCode() {
    return _store->getString(QLatin1String(kSelectedLocationKey));
}

bool RegionService::hasSelectedLocation() {
    return _store->contains(QLatin1String(kSelectedLocationKey));
}

bool RegionService::isRussiaRegion() {
    return locationByCode(getSelectedLocationCode()).isRussia;
}

void RegionService::selectLocation(const QString& code, bool isRussia) {
    _store->setString(QLatin1String(kSelectedLocationKey), code);
    applyPolicy(isRussia);
}

void RegionService::applyPolicy(bool isRussia) {
    _settings.setRoutingMode(isRussia ? RoutingMode::blockedThroughVpn : RoutingMode::killSwitch);
    ensureRussianAppsPopulated();
}

void RegionService::ensureRussianAppsPopulated() {
    // The key's presence alone decides, so existing choices survive a change of location and apps
    // added to the defaults later are not merged in.
    if (_store->contains(QLatin1String(kSplitAppsStateKey)))
        return;
    Json state = Json::object();
    for (const SplitApp& app : defaultSplitApps())
        state[json::toStd(app.id)] = Json{{"enabled", true}, {"custom", false}};
    // Kept as JSON text inside a string preference, so getString reads it and the reader must
    // parse it.
    _store->setString(QLatin1String(kSplitAppsStateKey), QString::fromUtf8(json::dump(state)));
}

} // namespace tavrin
