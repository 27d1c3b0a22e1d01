/*
 * Remembers which transport worked for which server on which kind of network, as one JSON object
 * in the preference store. WorkingTransportMemory is the stateless part: it reduces the interface
 * list to a coarse network key and reads, adds or removes the entries stored under it.
 * RememberedTransports holds the entries of the current network in memory and passes its changes
 * on to the store. refresh() has to run first: until it has set a network key, remember() and
 * forgetIfFailed() do nothing and forServer() gives nothing.
 */
#include "engine/working_transport_memory.h"

#include "base/json.h"
#include "engine/node_reachability_book.h"
#include "services/diagnostic_log.h"
#include "services/settings_service.h"

#include <exception>
#include <limits>

namespace tavrin {

namespace {

std::int64_t wallMs(const Clock& clock) {
    // Wall-clock time, because the stamps are stored and compared again in later runs, where a
    // monotonic clock may have started over.
    return clock.now().toMSecsSinceEpoch();
}

bool startsWithAny(const QString& name, std::initializer_list<const char*> prefixes) {
    for (const char* prefix : prefixes) {
        if (name.startsWith(QLatin1String(prefix)))
            return true;
    }
    return false;
}

// Interfaces known by name only: each counts as up and running, of no particular kind.
QList<NetworkInterfaceInfo> interfacesNamed(const QStringList& names) {
    QList<NetworkInterfaceInfo> out;
    for (const QString& name : names)
        out.append({name, NetworkInterfaceKind::other, true});
    return out;
}

// An entry counts when it names a transport and was written within the lifetime, not in the future.
bool isValidEntry(const Json& value, std::int64_t nowMs) {
    if (!value.is_object())
        return false;
    const Json* transport = json::find(value, "transport");
    if (!transport || !transport->is_string() || transport->get_ref<const std::string&>().empty())
        return false;
    const Json* at = json::find(value, "at");
    if (!at || !at->is_number_integer())
        return false;
    // A number above the signed maximum would not survive the signed read below, so it is refused
    // before that read.
    if (at->is_number_unsigned() &&
        at->get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return false;
    const auto written = at->get<std::int64_t>();
    // Both ends are inclusive, so an entry exactly seven days old still counts. A stamp ahead of
    // now, as after the clock was set back, is refused, or it would stay valid for longer than its
    // lifetime.
    return written <= nowMs && written >= nowMs - WorkingTransportMemory::kEntryLifetime.count();
}

// The stored object; anything unreadable is an empty one.
Json readStorage(PreferenceStore& store) {
    // Damaged text gives an empty object, so the next record() replaces it with a fresh one, while
    // forget() finds nothing to erase and leaves it as it is.
    try {
        const std::optional<QString> text =
            store.getString(QLatin1String(WorkingTransportMemory::kStorageKey));
        if (!text || text->isEmpty())
            return Json::object();
        Json parsed = json::parse(text->toUtf8());
        return parsed.is_object() ? parsed : Json::object();
    } catch (const std::exception&) {
        return Json::object();
    }
}

// Stores the valid entries of entries; a failed write is dropped (the memory is only a hint).
void writeStorage(PreferenceStore& store, const Json& entries, std::int64_t nowMs) {
    // Filters with the same test that reading uses, over the entries of all networks and not just
    // the one being changed.
    Json kept = Json::object();
    for (const auto& [name, value] : entries.items()) {
        if (isValidEntry(value, nowMs))
            kept[name] = value;
    }
    try {
        store.setString(QLatin1String(WorkingTransportMemory::kStorageKey),
                        QString::fromUtf8(json::dump(kept)));
    } catch (const std::exception&) {
    }
}

} // namespace

QList<NetworkInterfaceInfo> WorkingTransportMemory::systemInterfaces() {
    return networkInterfaces();
}

WorkingTransportMemory::InterfaceListing WorkingTransportMemory::listingOfNames(InterfaceNames names) {
    // An empty function gives an empty listing, which currentNetworkKey() answers with an empty
    // key without calling it.
    if (!names)
        return {};
    // The names are asked for again at each call, not captured once, so a later refresh() sees a
    // changed network.
    return [names = std::move(names)] { return interfacesNamed(names()); };
}

QString WorkingTransportMemory::networkKeyFor(const QStringList& interfaceNames) {
    return networkKeyFor(interfacesNamed(interfaceNames));
}

QString WorkingTransportMemory::networkKeyFor(const QList<NetworkInterfaceInfo>& interfaces) {
    // A mobile interface is only noted here, as a wireless one later in the list still takes
    // precedence: rmnet0 followed by wlan0 gives "wifi".
    bool mobile = false;
    for (const NetworkInterfaceInfo& iface : interfaces) {
        // An adapter that is present but down must not decide the key: wlan0 down and rmnet0 up
        // gives "cellular".
        if (!iface.upAndRunning)
            continue;
        const QString lower = iface.name.toLower();
        if (iface.kind == NetworkInterfaceKind::wireless || startsWithAny(lower, {"wlan", "wifi"}))
            return QStringLiteral("wifi");
        if (iface.kind == NetworkInterfaceKind::mobileBroadband ||
            startsWithAny(lower, {"rmnet", "ccmni", "pdp", "wwan"}))
            mobile = true;
    }
    // A wired-only machine and an empty list both end as "other", which is a usable key with
    // entries of its own, unlike the empty key of a failed listing.
    return mobile ? QStringLiteral("cellular") : QStringLiteral("other");
}

QString WorkingTransportMemory::currentNetworkKey(const InterfaceListing& interfaces) {
    try {
        return interfaces ? networkKeyFor(interfaces()) : QString();
    } catch (...) {
        return QString();
    }
}

QString WorkingTransportMemory::currentNetworkKey(const InterfaceNames& interfaceNames) {
    return currentNetworkKey(listingOfNames(interfaceNames));
}

QString WorkingTransportMemory::memoryNetworkKey(const QString& networkKey) {
    // The suffix alone would be a non-empty key and would pass the emptiness checks that switch
    // the memory off, so nothing is appended to an empty key.
    return networkKey.isEmpty() ? QString() : networkKey + QLatin1String(kMemoryKeySuffix);
}

QString WorkingTransportMemory::entryKey(const QString& networkKey, const QString& serverIp) {
    // With the key RememberedTransports passes on Wi-Fi, a server named a is stored under
    // "wifi#w-hy2first|a".
    return networkKey + QLatin1Char('|') + serverIp;
}

QHash<QString, QString> WorkingTransportMemory::loadForNetwork(const QString& networkKey,
                                                               PreferenceStore& store, const Clock& clock) {
    QHash<QString, QString> out;
    if (networkKey.isEmpty())
        return out;
    // An empty server leaves just the prefix with its closing separator. Because of that
    // separator, the key "wifi" does not match entries stored under "wifi#w-hy2first".
    const QString prefix = entryKey(networkKey, QString());
    const std::int64_t now = wallMs(clock);
    const Json entries = readStorage(store);
    for (const auto& [name, value] : entries.items()) {
        const QString member = json::toQString(name);
        // isValidEntry() has to come before the read: it establishes that transport is there and
        // is a string, without which at() or get() would throw. Expired entries are skipped here
        // but stay in the store until the next write.
        if (member.startsWith(prefix) && isValidEntry(value, now))
            out.insert(member.mid(prefix.size()), json::toQString(value.at("transport").get<std::string>()));
    }
    return out;
}

void WorkingTransportMemory::record(const QString& networkKey, const QString& serverIp,
                                    const QString& transport, PreferenceStore& store, const Clock& clock) {
    if (networkKey.isEmpty() || serverIp.isEmpty() || transport.isEmpty())
        return;
    // One clock reading serves both as the stamp and as the limit in writeStorage(). A second
    // reading that fell behind the first would make the new entry look like one from the future
    // and drop it.
    const std::int64_t now = wallMs(clock);
    Json entries = readStorage(store);
    Json entry = Json::object();
    entry["transport"] = json::toStd(transport);
    entry["at"] = now;
    // Replaces an earlier entry for the same server, so each confirmed tunnel starts the seven
    // days again.
    entries[json::toStd(entryKey(networkKey, serverIp))] = std::move(entry);
    writeStorage(store, entries, now);
}

void WorkingTransportMemory::forget(const QString& networkKey, const QString& serverIp,
                                    PreferenceStore& store, const Clock& clock) {
    if (networkKey.isEmpty() || serverIp.isEmpty())
        return;
    Json entries = readStorage(store);
    if (entries.erase(json::toStd(entryKey(networkKey, serverIp))) == 0)
        return;
    writeStorage(store, entries, wallMs(clock));
}

RememberedTransports::RememberedTransports(PreferenceStore& store, const Clock& clock,
                                           WorkingTransportMemory::InterfaceListing interfaces)
    : _store(store), _clock(clock), _interfaces(std::move(interfaces)) {}

RememberedTransports::RememberedTransports(PreferenceStore& store, const Clock& clock,
                                           WorkingTransportMemory::InterfaceNames interfaceNames)
    : RememberedTransports(store, clock, WorkingTransportMemory::listingOfNames(std::move(interfaceNames))) {}

void RememberedTransports::refresh(NodeReachabilityBook& book) {
    try {
        const QString key = WorkingTransportMemory::currentNetworkKey(_interfaces);
        // The book gets the plain network key, while the stored entries are looked up under the
        // suffixed one.
        book.setNetwork(key);
        _memoryNetworkKey = WorkingTransportMemory::memoryNetworkKey(key);
        _transports = WorkingTransportMemory::loadForNetwork(_memoryNetworkKey, _store, _clock);
    } catch (...) {
        // The empty key is what turns the memory off, and clearing it with the map leaves no
        // transports of a previous network behind.
        _memoryNetworkKey.clear();
        _transports.clear();
        book.setNetwork(QString());
    }
}

void RememberedTransports::remember(const VpnEndpoint& endpoint) {
    if (_memoryNetworkKey.isEmpty())
        return;
    const std::optional<QString> transport =
        SettingsService::protocolFromEndpoint(endpoint.configLink(), endpoint.protocol());
    if (!transport)
        return;
    const QString& node = endpoint.serverIp();
    // The copy is updated first and regardless of the store, so forServer() gives this transport
    // even when the write is dropped.
    _transports.insert(node, *transport);
    WorkingTransportMemory::record(_memoryNetworkKey, node, *transport, _store, _clock);
    logChange("remembered", node, *transport);
}

void RememberedTransports::forgetIfFailed(const VpnEndpoint& endpoint) {
    if (_memoryNetworkKey.isEmpty())
        return;
    const std::optional<QString> transport =
        SettingsService::protocolFromEndpoint(endpoint.configLink(), endpoint.protocol());
    const QString& node = endpoint.serverIp();
    const auto found = _transports.constFind(node);
    // Only a failure of the remembered transport counts. When another transport fails on the same
    // node, the entry stays, since that says nothing about the one that worked.
    if (!transport || found == _transports.constEnd() || *found != *transport)
        return;
    // found is invalid after this, so the log line below uses transport, which was just shown to
    // be equal.
    _transports.erase(found);
    WorkingTransportMemory::forget(_memoryNetworkKey, node, _store, _clock);
    logChange("forgot", node, *transport);
}

std::optional<QString> RememberedTransports::forServer(const QString& node,
                                                       const QString& selectedProtocol) const {
    if (selectedProtocol != QLatin1String(SettingsService::kAutoProtocol) || _memoryNetworkKey.isEmpty())
        return std::nullopt;
    const auto found = _transports.constFind(node);
    return found == _transports.constEnd() ? std::nullopt : std::optional<QString>(*found);
}

void RememberedTransports::logChange(const char* verb, const QString& node, const QString& transport) const {
    DiagnosticLog::log(QStringLiteral("transport"),
                       QStringLiteral("%1 network=%2 server=%3 transport=%4")
                           .arg(QLatin1String(verb), _memoryNetworkKey, node, transport));
}

} // namespace tavrin
