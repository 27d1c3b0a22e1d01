/*
 * Reads address and prefix text into IpAddress and IpPrefix values, tests them for membership and
 * for the private ranges, and writes an address back as text. parseIpPrefix cuts at the slash and
 * hands the front to parseIp, which tries dotted IPv4 first and IPv6 only when that fails and a
 * colon is present. Both parsers store bytes in network order, so contains and isPrivateIp compare
 * from the front. Text that doesn't parse gives nullopt, never a partly filled value.
 */
#include "core_config_check/ip_prefix.h"

#include <cstdio>
#include <vector>

namespace tavrin::coreconfig {

namespace {

std::optional<std::array<std::uint8_t, 4>> parseIpv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t pos = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.')
                return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        int value = 0;
        // The cap of three digits keeps value at 999 or less, so it cannot overflow. In
        // "1234.0.0.1" the 4 is left over, and the next octet's dot test refuses it.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3)
            value = value * 10 + (text[pos++] - '0');
        std::size_t digits = pos - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return std::nullopt;
        out[part] = std::uint8_t(value);
    }
    if (pos != text.size())
        return std::nullopt;
    return out;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Groups go to head until "::" is met and to tail after it. The tail is set against the end of the
// 16 bytes, and the gap keeps the zeros out began with: "fe80::1" fills bytes 0-1 and 14-15.
std::optional<std::array<std::uint8_t, 16>> parseIpv6(std::string_view text) {
    // Groups before and after the one "::"; a dotted IPv4 tail counts as two groups.
    std::vector<std::uint16_t> head, tail;
    bool compressed = false;
    std::size_t pos = 0;
    // A leading "::" is taken here because the loop would see an empty piece before the first
    // colon and refuse it, as it does for ":1".
    if (text.substr(0, 2) == "::") {
        compressed = true;
        pos = 2;
    }
    while (pos < text.size()) {
        auto& groups = compressed ? tail : head;
        std::size_t end = text.find(':', pos);
        std::string_view piece =
            text.substr(pos, end == std::string_view::npos ? text.size() - pos : end - pos);
        if (piece.find('.') != std::string_view::npos) {
            if (end != std::string_view::npos)
                return std::nullopt;
            auto v4 = parseIpv4(piece);
            if (!v4)
                return std::nullopt;
            groups.push_back(std::uint16_t((*v4)[0] << 8 | (*v4)[1]));
            groups.push_back(std::uint16_t((*v4)[2] << 8 | (*v4)[3]));
            break;
        }
        if (piece.empty() || piece.size() > 4)
            return std::nullopt;
        unsigned value = 0;
        for (char c : piece) {
            int d = hexDigit(c);
            if (d < 0)
                return std::nullopt;
            value = value << 4 | unsigned(d);
        }
        groups.push_back(std::uint16_t(value));
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
        // The second colon of "::" is passed over, so "1::" ends the loop with an empty tail,
        // while in "1:::2" the third colon makes an empty piece.
        if (pos < text.size() && text[pos] == ':') {
            if (compressed)
                return std::nullopt;
            compressed = true;
            ++pos;
        } else if (pos == text.size()) {
            return std::nullopt; // a single trailing colon
        }
    }
    std::size_t total = head.size() + tail.size();
    // "::" must stand for at least one group, hence 7 at most beside it. The loop sets no limit on
    // groups, so this test also keeps the writes below inside out.
    if ((compressed && total > 7) || (!compressed && total != 8))
        return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    for (std::size_t i = 0; i < head.size(); ++i) {
        out[2 * i] = std::uint8_t(head[i] >> 8);
        out[2 * i + 1] = std::uint8_t(head[i]);
    }
    std::size_t offset = 8 - tail.size();
    for (std::size_t i = 0; i < tail.size(); ++i) {
        out[2 * (offset + i)] = std::uint8_t(tail[i] >> 8);
        out[2 * (offset + i) + 1] = std::uint8_t(tail[i]);
    }
    return out;
}

} // namespace

std::optional<IpAddress> parseIp(std::string_view text) {
    IpAddress ip;
    if (auto v4 = parseIpv4(text)) {
        std::copy(v4->begin(), v4->end(), ip.bytes.begin());
        return ip;
    }
    if (text.find(':') == std::string_view::npos)
        return std::nullopt;
    auto v6 = parseIpv6(text);
    if (!v6)
        return std::nullopt;
    ip.v6 = true;
    ip.bytes = *v6;
    return ip;
}

std::optional<IpPrefix> parseIpPrefix(std::string_view text) {
    std::size_t slash = text.find('/');
    // Without a slash, slash is npos and substr takes the whole text.
    auto ip = parseIp(text.substr(0, slash));
    if (!ip)
        return std::nullopt;
    IpPrefix prefix{*ip, ip->bitCount()};
    if (slash == std::string_view::npos)
        return prefix;
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0'))
        return std::nullopt;
    int length = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::nullopt;
        length = length * 10 + (c - '0');
    }
    if (length > ip->bitCount())
        return std::nullopt;
    prefix.length = length;
    return prefix;
}

bool IpPrefix::contains(const IpAddress& ip) const {
    if (ip.v6 != address.v6)
        return false;
    int full = length / 8;
    for (int i = 0; i < full; ++i) {
        if (ip.bytes[i] != address.bytes[i])
            return false;
    }
    int rest = length % 8;
    // Needed for the full length too: at 128 bits, full is 16, one past the last byte.
    if (rest == 0)
        return true;
    auto mask = std::uint8_t(0xff << (8 - rest));
    return (ip.bytes[full] & mask) == (address.bytes[full] & mask);
}

bool isPrivateIp(const IpAddress& ip) {
    const auto& b = ip.bytes;
    if (!ip.v6) {
        return b[0] == 0 || b[0] == 10 || b[0] == 127 || b[0] >= 224 || (b[0] == 169 && b[1] == 254) ||
               (b[0] == 172 && b[1] >= 16 && b[1] <= 31) || (b[0] == 192 && b[1] == 168) ||
               (b[0] == 100 && b[1] >= 64 && b[1] <= 127);
    }
    bool zeroHead = true;
    for (int i = 0; i < 15; ++i)
        zeroHead = zeroHead && b[i] == 0;
    if (zeroHead && (b[15] == 0 || b[15] == 1))
        return true; // :: and ::1
    // In order fc00::/7, fe80::/10 and ff00::/8; the mask 0xc0 lets the second byte run from 80 to
    // bf.
    return (b[0] & 0xfe) == 0xfc || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) || b[0] == 0xff;
}

// IPv6 is written as eight groups without "::", so ::1 becomes "0:0:0:0:0:0:0:1", which parseIp
// reads back to the same bytes.
std::string IpAddress::toString() const {
    char buf[64];
    if (!v6) {
        std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
        return buf;
    }
    std::string out;
    for (std::size_t i = 0; i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "%s%x", i ? ":" : "", unsigned(bytes[2 * i] << 8 | bytes[2 * i + 1]));
        out += buf;
    }
    return out;
}

} // namespace tavrin::coreconfig
