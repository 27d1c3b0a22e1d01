#pragma once

// Which transport last carried a confirmed tunnel to each node, per kind of network, so the next
// connect to that node on the same kind of network tries it first. Kept in the preference store for
// seven days; every storage or parsing failure is absorbed (reads give nothing, writes are dropped).

#include "base/clock.h"
#include "models/vpn_endpoint.h"
#include "platform/network_interfaces.h"
#include "services/preference_store.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tavrin {

class NodeReachabilityBook;

class WorkingTransportMemory {
public:
    WorkingTransportMemory() = delete;

    static constexpr auto kStorageKey = "tavrin.runtime.working_transports";
    // Appended to the network key for the stored entries; older entries without it are left alone.
    static constexpr auto kMemoryKeySuffix = "#w-hy2first";
    static constexpr Millis kEntryLifetime = std::chrono::hours(7 * 24);

    // The names of the machine's network interfaces in listing order; may throw.
    using InterfaceNames = std::function<QStringList()>;
    // The machine's interfaces with their kind and state, in listing order; may throw.
    using InterfaceListing = std::function<QList<NetworkInterfaceInfo>()>;
    static QList<NetworkInterfaceInfo> systemInterfaces();
    // A listing of the given names, each up and of no known kind: the key then follows the names alone.
    static InterfaceListing listingOfNames(InterfaceNames names);

    // "wifi", "cellular" or "other" from interface names; see currentNetworkKey.
    static QString networkKeyFor(const QStringList& interfaceNames);
    // The same over the interfaces that are up and running, each by its kind (wireless, mobile
    // broadband) and, when its kind says neither, by its name.
    static QString networkKeyFor(const QList<NetworkInterfaceInfo>& interfaces);
    // A wireless interface gives "wifi" whatever else there is, else a mobile one "cellular", else
    // "other"; empty when the listing fails. Names alone: every listed interface counts, by its name.
    static QString currentNetworkKey(const InterfaceListing& interfaces = systemInterfaces);
    static QString currentNetworkKey(const InterfaceNames& interfaceNames);
    // The key the entries are stored under: the network key with the suffix; empty stays empty.
    static QString memoryNetworkKey(const QString& networkKey);
    static QString entryKey(const QString& networkKey, const QString& serverIp);

    // Server address to transport key of the valid entries stored for networkKey (empty for an empty
    // key). Writes nothing.
    static QHash<QString, QString> loadForNetwork(const QString& networkKey,
                                                  PreferenceStore& store = PreferenceStore::instance(),
                                                  const Clock& clock = systemClock());
    // Stores transport for the node now (only when all three are given); expired and damaged entries
    // are dropped with every write.
    static void record(const QString& networkKey, const QString& serverIp, const QString& transport,
                       PreferenceStore& store = PreferenceStore::instance(),
                       const Clock& clock = systemClock());
    // Removes the node's entry; writes only when there was one.
    static void forget(const QString& networkKey, const QString& serverIp,
                       PreferenceStore& store = PreferenceStore::instance(),
                       const Clock& clock = systemClock());
};

// The engine's copy of the memory for the network it is on, kept in step with the store.
class RememberedTransports {
public:
    explicit RememberedTransports(
        PreferenceStore& store = PreferenceStore::instance(), const Clock& clock = systemClock(),
        WorkingTransportMemory::InterfaceListing interfaces = WorkingTransportMemory::systemInterfaces);
    // Over interface names alone (each counts as up and running, classified by its name).
    RememberedTransports(PreferenceStore& store, const Clock& clock,
                         WorkingTransportMemory::InterfaceNames interfaceNames);

    // Finds the network kind again, gives it to the book and reloads the copy; a failure turns the
    // memory and the book off until the next refresh.
    void refresh(NodeReachabilityBook& book);
    // A tunnel on endpoint was confirmed.
    void remember(const VpnEndpoint& endpoint);
    // endpoint failed: its transport is forgotten when it is the one remembered for its node.
    void forgetIfFailed(const VpnEndpoint& endpoint);
    // The remembered transport of node; only used while the user leaves the choice to the engine.
    std::optional<QString> forServer(const QString& node, const QString& selectedProtocol) const;

    const QString& memoryNetworkKey() const { return _memoryNetworkKey; }
    const QHash<QString, QString>& transports() const { return _transports; }

private:
    void logChange(const char* verb, const QString& node, const QString& transport) const;

    PreferenceStore& _store;
    const Clock& _clock;
    WorkingTransportMemory::InterfaceListing _interfaces;
    QString _memoryNetworkKey;
    QHash<QString, QString> _transports;
};

} // namespace tavrin
