#pragma once

// The pure part of failover: the key of one path (node, transport, port), the cause word of a failure
// reason, the transport classes, and the choice of the next path after a failed attempt.

#include "models/vpn_endpoint.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tavrin {

struct FailoverPlan {
    using NodePredicate = std::function<bool(const QString& node)>;
    using PathKeyOf = std::function<QString(const VpnEndpoint& endpoint)>;

    // "<node>|<transport>|<port>": transport is the given key, else the endpoint's protocol; port is
    // the share link's port, 0 when the link names none.
    static QString pathKey(const VpnEndpoint& endpoint, const std::optional<QString>& transport);
    // The cause word recorded for a failure reason (null and unknown reasons read "unknown").
    static QString failureCauseOf(const std::optional<QString>& reason);
    static bool isUdpEndpoint(const VpnEndpoint& endpoint);
    static bool isMuxEndpoint(const std::optional<QString>& transportKey);

    // The untried path to start next: the anchor node's own paths first, then the other nodes with
    // avoided ones last, then by their best priority, then by first appearance. A node that blocks
    // is passed over whatever its paths.
    static std::optional<VpnEndpoint> next(const std::optional<QString>& anchorNode,
                                           const QStringList& triedPaths, const NodePredicate& blocks,
                                           const NodePredicate& avoids, const QList<VpnEndpoint>& endpoints,
                                           const PathKeyOf& pathKeyOf);
};

} // namespace tavrin
