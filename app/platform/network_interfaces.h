#pragma once

// The machine's network interfaces with what they are: their name, whether they are wireless or mobile
// broadband, and whether they are up and running. On Windows the kind comes from the adapter's type
// (interface names there are like "wireless_32768" and say little); elsewhere from Qt's listing.

#include <QList>
#include <QString>

namespace tavrin {

enum class NetworkInterfaceKind { wireless, mobileBroadband, other };

struct NetworkInterfaceInfo {
    QString name;
    NetworkInterfaceKind kind = NetworkInterfaceKind::other;
    bool upAndRunning = true;

    bool operator==(const NetworkInterfaceInfo&) const = default;
};

// In the system's listing order.
QList<NetworkInterfaceInfo> networkInterfaces();

} // namespace tavrin
