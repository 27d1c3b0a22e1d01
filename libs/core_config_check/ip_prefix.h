#pragma once

// IP addresses and prefixes as the configuration document writes them. Plain C++ so that the core service
// (no Qt, cross-compiled for Windows) checks documents with exactly the rules the core applies.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::coreconfig {

struct IpAddress {
    bool v6 = false;
    // IPv4 in the first four bytes.
    std::array<std::uint8_t, 16> bytes{};

    int bitCount() const { return v6 ? 128 : 32; }
    std::string toString() const;
    bool operator==(const IpAddress&) const = default;
};

struct IpPrefix {
    IpAddress address;
    int length = 0;

    bool contains(const IpAddress& ip) const;
};

// Dotted IPv4 (four decimal octets, no leading zeros) or RFC 4291 IPv6 text (hex groups, one "::",
// optionally a dotted IPv4 tail). Nothing else: no zone, no brackets.
std::optional<IpAddress> parseIp(std::string_view text);

// "address/length", or a bare address (the full length).
std::optional<IpPrefix> parseIpPrefix(std::string_view text);

// Loopback, private (RFC 1918, unique local), link-local, shared (100.64/10), unspecified and multicast.
bool isPrivateIp(const IpAddress& ip);

} // namespace tavrin::coreconfig
