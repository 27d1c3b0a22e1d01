#pragma once

// Fixed names and limits the service and its callers agree on.

#include <chrono>
#include <cstddef>
#include <string_view>

namespace tavrin::service {

inline constexpr std::string_view kServiceName = "TavrinVpnService";
inline constexpr std::string_view kDisplayName = "Tavrin VPN Service";
inline constexpr std::string_view kConfigFileName = "tavrin_vpn_core.json";

// One command line may carry a whole configuration document in base64; anything longer is refused
// rather than buffered without bound.
inline constexpr std::size_t kMaxLineBytes = std::size_t(4) << 20;
inline constexpr std::size_t kReadChunkBytes = 4096;
// A client that sends nothing holds the only pipe instance; these limits hand it to the next one.
inline constexpr std::chrono::milliseconds kReadIdleLimit{5000};
inline constexpr std::chrono::milliseconds kConnectionLimit{30000};
// How long ending the core may wait for it to go.
inline constexpr std::chrono::milliseconds kCoreStopWait{3000};

} // namespace tavrin::service
