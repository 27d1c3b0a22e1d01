#pragma once

// Values of an outbound that the real tunnel core refuses when it starts (the whole core ends with
// "initialize outbound[0]: ..."), as plain tests. The document check refuses a START that holds one; the
// application's link reader and outbound builder refuse a share link that would give one, so that such a
// link never reaches a core. Plain C++20, no Qt.

#include <string_view>

namespace tavrin::coreconfig {

// uTLS fingerprints, matched case-sensitively; "" means chrome.
inline constexpr std::string_view kUtlsFingerprints[] = {"",
                                                         "chrome",
                                                         "chrome_psk",
                                                         "chrome_psk_shuffle",
                                                         "chrome_padding_psk_shuffle",
                                                         "chrome_pq",
                                                         "chrome_pq_psk",
                                                         "firefox",
                                                         "edge",
                                                         "safari",
                                                         "360",
                                                         "qq",
                                                         "ios",
                                                         "android",
                                                         "random",
                                                         "randomized"};
inline constexpr std::string_view kVlessFlows[] = {"", "xtls-rprx-vision"};
// "" means cubic.
inline constexpr std::string_view kTuicCongestionControls[] = {"", "cubic", "new_reno", "bbr"};

bool isUtlsFingerprint(std::string_view name);
bool isVlessFlow(std::string_view flow);
bool isTuicCongestionControl(std::string_view name);

// Unpadded base64url text of exactly 32 bytes.
bool isRealityPublicKey(std::string_view key);
// Hexadecimal of even length and at most 16 digits (8 bytes); empty counts. A longer one makes the core
// index past its 8-byte buffer, a panic.
bool isRealityShortId(std::string_view id);
// A UUID in one of the forms the core parses: 32 hexadecimal digits, or the 8-4-4-4-12 form; either
// alone, in braces, or after "urn:uuid:".
bool isUuid(std::string_view text);
// A request path the core can set: every "%" begins an escape of two hexadecimal digits.
bool isEscapedPath(std::string_view path);

} // namespace tavrin::coreconfig
