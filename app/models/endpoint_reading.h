#pragma once

// Reading helpers shared by the endpoint, profile and manifest parsers. Alias-key reading itself is
// json::firstString / json::intValue.

#include "base/json.h"

#include <QString>

#include <optional>

namespace tavrin::endpoint_reading {

// The share link of an endpoint entry under any of its alias keys, trimmed; empty when none.
QString normalizedConfigLink(const Json& map);

// "hysteria2", "vless", "trojan", "anytls", "tuic" from the protocol text (any other non-empty text is
// returned lower-cased) or, without protocol text, from the link's scheme. Raises
// UnsupportedTransportException (protocol null) when neither decides.
QString normalizeProtocol(const std::optional<QString>& protocol, const QString& link);

// Accepts only the share links this client can connect with, values the tunnel core refuses at start
// included; raises FormatError naming the fault, or UnsupportedTransportException for a protocol outside
// the supported five.
void validateActiveTransport(const QString& protocol, const QString& link);

// The host of a share link (text in front of a VLESS link dropped); the default server host when none.
QString parseServerIp(const QString& link);

// The trimmed text when it is dotted-quad IPv4 (leading zeros allowed), else absent.
std::optional<QString> ipLiteralOrNull(const QString& text);

} // namespace tavrin::endpoint_reading
