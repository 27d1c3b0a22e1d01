#pragma once

// Values a share link hands the tunnel core that the real core refuses at start, read through the
// outbound builder's own parameter chains. The link reader refuses such a link as malformed and the
// builder refuses to build it, so that it never reaches a core; the document check
// (core_config_check/core_values.h) holds the same rules.

#include "base/uri.h"

#include <QString>

#include <optional>

namespace tavrin::core_link_values {

// Which outbound the link becomes, as far as these values go.
enum class LinkOutbound {
    vlessReality,
    vlessOverHttp, // WebSocket or HTTP upgrade
    vlessGrpc,     // written without a flow
    vlessOther,
    trojan,
    tuic,
};

// The first value of the link that the core would refuse in that outbound, named as a reason
// ("Unsupported uTLS fingerprint"), or nothing.
std::optional<QString> coreRefusal(const ShareUri& uri, LinkOutbound outbound);

} // namespace tavrin::core_link_values
