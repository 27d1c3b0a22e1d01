/*
 * Decides which path failover tries next and names paths and failures, without keeping state
 * between calls. The caller passes in the tried path keys, two node predicates and the key
 * function; next() first looks on the anchor node, then ranks the other nodes and returns the
 * first untried path it meets. Keys are compared as plain text, so triedPaths must hold keys made
 * by the same function that is passed as pathKeyOf.
 */
#include "engine/failover_plan.h"

#include <QHash>
#include <QUrl>

#include <algorithm>

namespace tavrin {

// QUrl::port() gives -1 when the link names no port, and max() turns that into 0, as does an
// invalid link. A node N with transport "hy2" and port 443 gives "N|hy2|443".
QString FailoverPlan::pathKey(const VpnEndpoint& endpoint, const std::optional<QString>& transport) {
    const QUrl url(endpoint.configLink().trimmed());
    const int port = url.isValid() ? std::max(url.port(), 0) : 0;
    return QStringLiteral("%1|%2|%3")
        .arg(endpoint.serverIp(), transport.value_or(endpoint.protocol()))
        .arg(port);
}

QString FailoverPlan::failureCauseOf(const std::optional<QString>& reason) {
    struct Row {
        QStringList reasons;
        QString cause;
    };
    // Built once, on the first call. No reason stands in two rows, so row order does not affect
    // the result.
    static const QList<Row> table = {
        {{QString(), QStringLiteral("unknown"), QStringLiteral("health_hard_failure")},
         QStringLiteral("unknown")},
        {{QStringLiteral("native_proxy_timeout"), QStringLiteral("http_timeout"),
          QStringLiteral("dns_timeout"), QStringLiteral("native_start_exit_timeout")},
         QStringLiteral("timeout")},
        {{QStringLiteral("native_start_returned_false")}, QStringLiteral("start_failed")},
        {{QStringLiteral("native_start_threw"), QStringLiteral("manual_switch_threw"),
          QStringLiteral("same_server_failover_threw")},
         QStringLiteral("core_start_threw")},
        {{QStringLiteral("native_error_event")}, QStringLiteral("core_error")},
        {{QStringLiteral("native_not_running")}, QStringLiteral("core_not_running")},
        {{QStringLiteral("unexpected_public_ip")}, QStringLiteral("wrong_exit")},
        {{QStringLiteral("auth_failure")}, QStringLiteral("auth")},
        {{QStringLiteral("http_error"), QStringLiteral("health_proxy_port_missing"),
          QStringLiteral("stale_probe"), QStringLiteral("probe_in_flight")},
         QStringLiteral("probe_local")},
        {{QStringLiteral("stop_not_confirmed"), QStringLiteral("same_server_failover_stop_not_confirmed")},
         QStringLiteral("switch_local")},
    };
    // A null reason becomes an empty string, which equals the QString() in the first row.
    const QString word = reason.value_or(QString());
    for (const Row& row : table)
        if (row.reasons.contains(word))
            return row.cause;
    // Reached by a non-empty word that no row lists.
    return QStringLiteral("probe_error");
}

bool FailoverPlan::isUdpEndpoint(const VpnEndpoint& endpoint) {
    const QString protocol = endpoint.protocol().toLower();
    return protocol == QLatin1String("hysteria2") || protocol == QLatin1String("hy2") ||
           protocol == QLatin1String("tuic");
}

// An absent key compares unequal and gives false; the match is case-sensitive, unlike the protocol
// test above.
bool FailoverPlan::isMuxEndpoint(const std::optional<QString>& transportKey) {
    return transportKey == QLatin1String("anytls");
}

std::optional<VpnEndpoint> FailoverPlan::next(const std::optional<QString>& anchorNode,
                                              const QStringList& triedPaths, const NodePredicate& blocks,
                                              const NodePredicate& avoids,
                                              const QList<VpnEndpoint>& endpoints,
                                              const PathKeyOf& pathKeyOf) {
    // Returns the node's first untried path in list order, not the one with the best priority. A
    // blocked node yields nothing, even when it is the anchor.
    auto untriedOn = [&](const QString& node) -> std::optional<VpnEndpoint> {
        if (blocks(node))
            return std::nullopt;
        for (const VpnEndpoint& e : endpoints)
            if (e.serverIp() == node && !triedPaths.contains(pathKeyOf(e)))
                return e;
        return std::nullopt;
    };
    if (anchorNode)
        if (auto found = untriedOn(*anchorNode))
            return found;

    struct Candidate {
        QString node;
        std::int64_t bestPriority;
        qsizetype firstIndex;
        bool avoided;
    };
    QList<Candidate> candidates;
    // Maps a node to its index in candidates, so each node gets one entry. Valid only until the
    // sort below moves the entries.
    QHash<QString, qsizetype> at;
    for (qsizetype i = 0; i < endpoints.size(); ++i) {
        const VpnEndpoint& e = endpoints[i];
        if (anchorNode && e.serverIp() == *anchorNode)
            continue;
        const auto known = at.constFind(e.serverIp());
        if (known == at.cend()) {
            at.insert(e.serverIp(), candidates.size());
            candidates.push_back({e.serverIp(), e.priority(), i, false});
        } else {
            Candidate& c = candidates[*known];
            c.bestPriority = std::min(c.bestPriority, e.priority());
        }
    }
    for (Candidate& c : candidates)
        c.avoided = avoids(c.node);
    // Lower numbers rank first, and avoided nodes stay eligible as a last resort. With no anchor
    // and paths A(10), B(30), C(20), B(5), none avoided, the order is B, A, C; B wins through its
    // 5, yet its path with 30 is returned if untried, because it is listed first.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.avoided != b.avoided)
            return !a.avoided;
        if (a.bestPriority != b.bestPriority)
            return a.bestPriority < b.bestPriority;
        return a.firstIndex < b.firstIndex;
    });
    for (const Candidate& c : candidates)
        if (auto found = untriedOn(c.node))
            return found;
    return std::nullopt;
}

} // namespace tavrin
