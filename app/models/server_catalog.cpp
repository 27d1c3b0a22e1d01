/*
 * Reduces a profile's endpoints to one numbered entry per server address. fromEndpoints picks an
 * endpoint for each address, sorts the picks and only then numbers them; ordinalFor repeats that
 * whole build, so its numbers match the list made from the same endpoints.
 */
#include "models/server_catalog.h"

#include <QHash>

#include <algorithm>

namespace tavrin {

QList<ServerCatalogEntry> ServerCatalog::fromEndpoints(const QList<VpnEndpoint>& endpoints) {
    QList<VpnEndpoint> chosen;
    // Maps a trimmed address to its index in chosen. The indexes hold only until the sort below,
    // after which the map is no longer used.
    QHash<QString, qsizetype> slotOf;
    for (const VpnEndpoint& endpoint : endpoints) {
        const QString key = endpoint.serverIp().trimmed();
        if (key.isEmpty())
            continue;
        const auto slot = slotOf.constFind(key);
        if (slot == slotOf.cend()) {
            // The size before the append is the index the new endpoint is about to get.
            slotOf.insert(key, chosen.size());
            chosen.append(endpoint);
        } else if (endpoint.priority() < chosen[*slot].priority()) {
            chosen[*slot] = endpoint;
        }
    }
    std::stable_sort(chosen.begin(), chosen.end(), [](const VpnEndpoint& a, const VpnEndpoint& b) {
        if (a.priority() != b.priority())
            return a.priority() < b.priority();
        return a.serverIp() < b.serverIp(); // UTF-16 code units, not numeric order
    });

    QList<ServerCatalogEntry> entries;
    entries.reserve(chosen.size());
    // Incremented before use, so the first entry gets 1.
    std::int64_t ordinal = 0;
    for (const VpnEndpoint& endpoint : chosen) {
        const QString city = endpoint.city().value_or(QString()).trimmed();
        entries.append(ServerCatalogEntry(endpoint.serverIp(), city.isEmpty() ? endpoint.location() : city,
                                          endpoint.flag(), ++ordinal, endpoint));
    }
    return entries;
}

std::optional<std::int64_t> ServerCatalog::ordinalFor(const QList<VpnEndpoint>& endpoints,
                                                      const QString& serverIp) {
    for (const ServerCatalogEntry& entry : fromEndpoints(endpoints))
        if (entry.serverIp() == serverIp)
            return entry.ordinal();
    return std::nullopt;
}

} // namespace tavrin
