#include "core_config_check/core_values.h"

#include <algorithm>
#include <iterator>

namespace tavrin::coreconfig {

namespace {

template <std::size_t N> bool listed(std::string_view value, const std::string_view (&names)[N]) {
    return std::find(std::begin(names), std::end(names), value) != std::end(names);
}

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool allHex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), isHex);
}

bool isBase64Url(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// 32 hexadecimal digits, or the same with dashes after the 8th, 12th, 16th and 20th.
bool isPlainUuid(std::string_view text) {
    if (text.size() == 32)
        return allHex(text);
    if (text.size() != 36)
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHex(text[i]))
            return false;
    }
    return true;
}

} // namespace

bool isUtlsFingerprint(std::string_view name) {
    return listed(name, kUtlsFingerprints);
}

bool isVlessFlow(std::string_view flow) {
    return listed(flow, kVlessFlows);
}

bool isTuicCongestionControl(std::string_view name) {
    return listed(name, kTuicCongestionControls);
}

bool isRealityPublicKey(std::string_view key) {
    // 43 characters carry 258 bits: 32 bytes, the last two bits unused (the core's decoder is not strict).
    return key.size() == 43 && std::all_of(key.begin(), key.end(), isBase64Url);
}

bool isRealityShortId(std::string_view id) {
    return id.size() % 2 == 0 && id.size() <= 16 && allHex(id);
}

bool isUuid(std::string_view text) {
    // "urn:uuid:" in lower case only: the spelling every version of the core's UUID parser takes.
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() > 2 && text.front() == '{' && text.back() == '}')
        return isPlainUuid(text.substr(1, text.size() - 2));
    if (text.substr(0, urn.size()) == urn)
        return isPlainUuid(text.substr(urn.size()));
    return isPlainUuid(text);
}

bool isEscapedPath(std::string_view path) {
    for (std::size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 3)) {
        if (i + 2 >= path.size() || !isHex(path[i + 1]) || !isHex(path[i + 2]))
            return false;
    }
    return true;
}

} // namespace tavrin::coreconfig
