/*
 * Lists the interfaces Qt reports and gives each one a kind and a running state. Only kindOf
 * differs by platform: Windows asks for the adapter's type by interface index, other systems map
 * Qt's own type.
 */
#include "platform/network_interfaces.h"

#include <QNetworkInterface>

#ifdef Q_OS_WIN
#include "platform/win32/win32_network_adapter.h"
#endif

namespace tavrin {

namespace {

#ifdef Q_OS_WIN
// The adapter's interface type: Qt leaves mobile broadband (WWAN) as an unknown type.
NetworkInterfaceKind kindOf(const QNetworkInterface& iface) {
    // Only a positive index is looked up; without one, or when the lookup yields nothing, Qt's
    // type decides. That fallback can tell wireless but reports mobile broadband as other.
    const auto kind =
        iface.index() > 0 ? win32::adapterKind(static_cast<unsigned long>(iface.index())) : std::nullopt;
    if (!kind)
        return iface.type() == QNetworkInterface::Wifi ? NetworkInterfaceKind::wireless
                                                       : NetworkInterfaceKind::other;
    switch (*kind) {
    case win32::AdapterKind::Wireless:
        return NetworkInterfaceKind::wireless;
    case win32::AdapterKind::MobileBroadband:
        return NetworkInterfaceKind::mobileBroadband;
    case win32::AdapterKind::Other:
        break;
    }
    return NetworkInterfaceKind::other;
}
#else
NetworkInterfaceKind kindOf(const QNetworkInterface& iface) {
    switch (iface.type()) {
    case QNetworkInterface::Wifi:
        return NetworkInterfaceKind::wireless;
    case QNetworkInterface::Ieee80216: // WiMAX
    case QNetworkInterface::Phonet:    // a phone's cellular modem
        return NetworkInterfaceKind::mobileBroadband;
    default:
        return NetworkInterfaceKind::other;
    }
}
#endif

} // namespace

QList<NetworkInterfaceInfo> networkInterfaces() {
    QList<NetworkInterfaceInfo> out;
    for (const QNetworkInterface& iface : QNetworkInterface::allInterfaces()) {
        const auto flags = iface.flags();
        // Both flags are required: an interface can be enabled (IsUp) yet have no working link
        // (IsRunning), as with an unplugged cable.
        out.append({iface.name(), kindOf(iface),
                    flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning)});
    }
    return out;
}

} // namespace tavrin
