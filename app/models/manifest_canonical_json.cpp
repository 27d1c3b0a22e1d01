/*
 * Writes a JSON value as one fixed byte sequence, so that manifests with the same content give the
 * same bytes whatever order their members arrived in. encode starts with an empty string and
 * encodeInto walks the value recursively, appending to it; objects are sorted there with utf16Less
 * and texts go through encodeString. bodyForSigning is a separate step, since encode and bytes
 * leave no member out. A changed escape or a single added space would alter the bytes that
 * signatures cover.
 */
#include "models/manifest_canonical_json.h"

#include "models/manifest_verification.h"

#include <algorithm>
#include <string_view>
#include <vector>

namespace tavrin {

namespace {

// UTF-8 bytes order like code points; UTF-16 differs only in putting the supplementary planes (lead
// bytes F0-F4, surrogate pairs D800-DBFF in UTF-16) before U+E000-U+FFFF (lead bytes EE-EF).
bool utf16Less(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Plain char may be signed, which would sort bytes from 0x80 upwards before ASCII.
        const auto x = static_cast<unsigned char>(a[i]);
        const auto y = static_cast<unsigned char>(b[i]);
        if (x == y)
            continue;
        // U+1F600 starts with F0 and U+FF01 with EF, so byte order puts U+FF01 first. In UTF-16
        // they start with D83D and FF01, so U+1F600 has to come first.
        if (x >= 0xF0 && (y == 0xEE || y == 0xEF))
            return true;
        if (y >= 0xF0 && (x == 0xEE || x == 0xEF))
            return false;
        return x < y;
    }
    // One key is the start of the other, and the shorter goes first. Equal keys give false, as
    // std::sort requires of its comparison.
    return a.size() < b.size();
}

void appendHex(std::string& out, unsigned value, int digits) {
    static const char hex[] = "0123456789abcdef";
    // The highest digit comes first: 0x1F with two digits gives "1" at shift 4 and "f" at shift 0.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        out += hex[(value >> shift) & 0xF];
}

void encodeString(std::string& out, std::string_view text) {
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Each continue goes on to the next byte of the loop; only the default case reaches the
        // checks below the switch.
        switch (c) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\b':
            out += "\\b";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\f':
            out += "\\f";
            continue;
        case '\r':
            out += "\\r";
            continue;
        default:
            break;
        }
        if (c < 0x20) {
            out += "\\u00";
            appendHex(out, c, 2);
        } else if (c == 0xED && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
            // A surrogate half encoded on its own (the reader never yields one; built values might).
            const unsigned unit = 0xD000 | ((static_cast<unsigned char>(text[i + 1]) & 0x3F) << 6) |
                                  (static_cast<unsigned char>(text[i + 2]) & 0x3F);
            out += "\\u";
            appendHex(out, unit, 4);
            i += 2;
        } else {
            out += char(c);
        }
    }
    out += '"';
}

void encodeInto(std::string& out, const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        out += "null";
        return;
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Json::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    // Kept apart from the signed case so that values above the signed 64-bit maximum keep their
    // digits.
    case Json::value_t::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        return;
    // The stored type decides, not the value: 1.0 is refused although it is whole.
    case Json::value_t::number_float:
        throw ManifestVerificationException(ManifestRejectReason::malformed,
                                            QStringLiteral("manifest numbers must be integers"));
    case Json::value_t::string:
        encodeString(out, value.get_ref<const std::string&>());
        return;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& element : value) {
            if (!first)
                out += ',';
            first = false;
            encodeInto(out, element);
        }
        out += ']';
        return;
    }
    case Json::value_t::object: {
        using Member = std::pair<const std::string*, const Json*>;
        // Pointers are sorted instead of copied members; they stay valid because value is not
        // changed while they are in use.
        std::vector<Member> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            members.emplace_back(&it.key(), &it.value());
        std::sort(members.begin(), members.end(),
                  [](const Member& a, const Member& b) { return utf16Less(*a.first, *b.first); });
        out += '{';
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first)
                out += ',';
            first = false;
            encodeString(out, *key);
            out += ':';
            encodeInto(out, *member);
        }
        out += '}';
        return;
    }
    // Binary and discarded values end up here.
    default:
        throw ManifestVerificationException(ManifestRejectReason::malformed,
                                            QStringLiteral("unsupported manifest value"));
    }
}

} // namespace

std::string ManifestCanonicalJson::encode(const Json& value) {
    std::string out;
    encodeInto(out, value);
    return out;
}

QByteArray ManifestCanonicalJson::bytes(const Json& map) {
    const std::string text = encode(map);
    return QByteArray(text.data(), qsizetype(text.size()));
}

Json ManifestCanonicalJson::bodyForSigning(const Json& map) {
    Json body = map;
    // Erasing by key throws on anything but an object, hence the check; erasing a key that is
    // absent does nothing.
    if (body.is_object()) {
        body.erase("signature");
        body.erase("key_id");
    }
    return body;
}

} // namespace tavrin
