#pragma once

// The tunnel core's configuration document: the one strict check of its form, shared by the core (which
// refuses to start on a bad document) and the core service (which refuses a START with one). Plain C++20
// and nlohmann::ordered_json, no Qt.
//
// Strict means: an unknown key, a missing required key, a value of the wrong type or out of range, an
// unknown inbound, outbound, transport, DNS server, rule set or rule action type, a duplicate tag, a
// reference (rule outbound, inbound, rule set, final, detour, a lookup's DNS server) that names no such
// tag, and an outbound
// value the core refuses at start (core_values.h) are each refused with one line that says where in the
// document the fault is.

#include "json_nesting/json_nesting.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::coreconfig {

using Json = nlohmann::ordered_json;

// A refused document. what() is the whole line, e.g.
//   config: outbounds[0].tls: unknown key "server_nam"
class ConfigError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The deepest nesting of lists and objects a document may have, as the application's JSON reader.
using jsontext::kMaxNesting;

// Parses UTF-8 JSON text and checks it; throws ConfigError, also for a text that begins with a byte-order
// mark, is nested deeper than kMaxNesting or holds a number beyond a double.
Json parseConfig(std::string_view text);

using jsontext::nestsTooDeeply;

// True when name can serve as a file name in one folder: no path separator and no "..".
bool isPlainName(std::string_view name);

// Checks a parsed document; throws ConfigError.
void checkConfig(const Json& document);

// The error line for text, or nothing when the document is sound.
std::optional<std::string> configError(std::string_view text);

// Outbound types the document may name. The core carries traffic for direct, block and vless/trojan over
// ws or httpupgrade with TLS; it accepts the others in a document but fails their connections.
inline constexpr std::string_view kOutboundTypes[] = {"direct",    "block", "vless", "trojan",
                                                      "hysteria2", "tuic",  "anytls"};
inline constexpr std::string_view kInboundTypes[] = {"mixed", "tun"};
inline constexpr std::string_view kLogLevels[] = {"trace", "debug", "info", "warn",
                                                  "error", "fatal", "panic"};

// Readers for values the check has accepted.

// A "listable" value: one string or a list of strings; empty for null or absent.
std::vector<std::string> stringList(const Json* value);
// One integer or a list of integers.
std::vector<std::int64_t> intList(const Json* value);
// A duration such as "1h", "90s", "1h30m", "250ms" in milliseconds; nothing when malformed.
std::optional<std::int64_t> parseDuration(std::string_view text);
// The value under key when document is an object that holds a non-null one.
const Json* member(const Json& object, std::string_view key);

} // namespace tavrin::coreconfig
