#pragma once

// What a network adapter is, from the interface type the system keeps for it, in plain Win32. Adapter
// names on Windows ("wireless_32768") say little, and Qt leaves mobile broadband as an unknown type.

#ifdef _WIN32

#include <optional>

namespace tavrin::win32 {

enum class AdapterKind { Wireless, MobileBroadband, Other };

// Absent when the system has no entry for the interface index.
std::optional<AdapterKind> adapterKind(unsigned long interfaceIndex);

} // namespace tavrin::win32

#endif
