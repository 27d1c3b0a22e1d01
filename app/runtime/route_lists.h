#pragma once

// Lists that the provider edits centrally, fetched once per application start and kept in the
// preferences: domains that go direct in the domestic routing modes, extra domains that go through the
// tunnel in the blocked-only mode, and package names of domestic apps. The runtime reads the cached
// domain lists at every tunnel start. A refresh never fails: whatever goes wrong keeps the stored list.

#include "base/clock.h"
#include "services/preference_store.h"

#include <QCoro/QCoroTask>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace tavrin {

// One provider-edited list: where it is served, how its entries are cleaned and where it is kept.
struct RouteListSpec {
    const QString* path; // on the API origin
    const char* jsonKey; // the answer's member that holds the list
    const char* preferenceKey;
    bool lowerCase; // entries are trimmed, and lower-cased when set
    const QRegularExpression& (*pattern)();
};

class RouteLists {
public:
    static constexpr Millis kFetchLimit{8000};

    // Plain GET of the list (no session headers), bounded by kFetchLimit. On a 200 answer whose list is
    // absent or null the stored list becomes empty; otherwise its string entries, cleaned, matching the
    // pattern, each once in first-seen order, are stored as a JSON array. Any other outcome keeps the
    // stored list.
    static QCoro::Task<void> refresh(const RouteListSpec& spec, PreferenceStore& store, Scheduler& scheduler,
                                     QString origin);
    // The stored list; empty when absent or unreadable.
    static QStringList cached(const RouteListSpec& spec, PreferenceStore& store);
    // Starts the three refreshes without waiting, in the order apps, extra blocked, domestic-direct.
    static void refreshAllAtStart();
};

// The calls every list service offers, on the list that Self::spec() describes.
template <typename Self> class RouteListService {
public:
    static QCoro::Task<void> refresh(PreferenceStore& store = PreferenceStore::instance(),
                                     Scheduler& scheduler = systemScheduler(), QString origin = {}) {
        return RouteLists::refresh(Self::spec(), store, scheduler, std::move(origin));
    }
};

// A list of domains that the runtime hands to the configuration document.
template <typename Self> class DomainListService : public RouteListService<Self> {
public:
    static QStringList cachedDomains(PreferenceStore& store = PreferenceStore::instance()) {
        return RouteLists::cached(Self::spec(), store);
    }
};

// Domains that go direct in the domestic routing modes.
class RuDirectService : public DomainListService<RuDirectService> {
public:
    static constexpr auto kPreferenceKey = "remote_ru_direct";
    static const RouteListSpec& spec();
};

// Extra domains that go through the tunnel in the blocked-only mode.
class BlockedExtraService : public DomainListService<BlockedExtraService> {
public:
    static constexpr auto kPreferenceKey = "remote_blocked_extra";
    static const RouteListSpec& spec();
};

// Domestic apps, stored for the per-app routing of other platforms; nothing here reads it back.
class RuAppsService : public RouteListService<RuAppsService> {
public:
    static constexpr auto kPreferenceKey = "remote_ru_apps";
    static const RouteListSpec& spec();
};

// The ad-blocking switch that the configuration document reads.
class AdBlockService {
public:
    static constexpr auto kPreferenceKey = "ad_block";
    static bool isEnabled(PreferenceStore& store = PreferenceStore::instance());
    static void setEnabled(bool enabled, PreferenceStore& store = PreferenceStore::instance());
};

// Quick-settings tiles do not exist on this platform.
class QuickTileService {
public:
    static bool canAdd() { return false; }
    static QString requestAdd() { return QStringLiteral("unsupported"); }
    // Whether the application was opened from a tile: never.
    static bool openedFromTile() { return false; }
};

} // namespace tavrin
