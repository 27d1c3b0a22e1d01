#include "platform/win32/win32_network_adapter.h"

#ifdef _WIN32

// In this order, each in a block of its own so that sorting keeps it: ws2ipdef.h and iphlpapi.h declare
// MIB_IF_ROW2 and GetIfEntry2 only over the types of winsock2.h.
#include <winsock2.h>

#include <ws2ipdef.h>

#include <iphlpapi.h>

// The interface types of mobile broadband, which MinGW-w64's ipifcons.h does not name.
#ifndef IF_TYPE_WWANPP
#define IF_TYPE_WWANPP 243
#endif
#ifndef IF_TYPE_WWANPP2
#define IF_TYPE_WWANPP2 244
#endif

namespace tavrin::win32 {

std::optional<AdapterKind> adapterKind(unsigned long interfaceIndex) {
    MIB_IF_ROW2 row{};
    row.InterfaceIndex = interfaceIndex;
    if (interfaceIndex == 0 || GetIfEntry2(&row) != NO_ERROR)
        return std::nullopt;
    switch (row.Type) {
    case IF_TYPE_IEEE80211:
        return AdapterKind::Wireless;
    case IF_TYPE_WWANPP:
    case IF_TYPE_WWANPP2:
        return AdapterKind::MobileBroadband;
    default:
        return AdapterKind::Other;
    }
}

} // namespace tavrin::win32

#endif
