#include "platform/network_interfaces.h"

#include <QNetworkInterface>

#ifdef Q_OS_WIN
#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2ipdef.h>
#endif

namespace tavrin {

namespace {

#ifdef Q_OS_WIN
// The adapter's interface type: Qt leaves mobile broadband (WWAN) as an unknown type.
NetworkInterfaceKind kindOf(const QNetworkInterface& iface) {
    MIB_IF_ROW2 row = {};
    row.InterfaceIndex = ULONG(iface.index());
    if (iface.index() <= 0 || GetIfEntry2(&row) != NO_ERROR)
        return iface.type() == QNetworkInterface::Wifi ? NetworkInterfaceKind::wireless
                                                       : NetworkInterfaceKind::other;
    if (row.Type == IF_TYPE_IEEE80211)
        return NetworkInterfaceKind::wireless;
    if (row.Type == IF_TYPE_WWANPP || row.Type == IF_TYPE_WWANPP2)
        return NetworkInterfaceKind::mobileBroadband;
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
        out.append({iface.name(), kindOf(iface),
                    flags.testFlag(QNetworkInterface::IsUp) && flags.testFlag(QNetworkInterface::IsRunning)});
    }
    return out;
}

} // namespace tavrin
