/*
 * Holds two address lists, the allowed exits and the nodes, and replaces both on each update. Each
 * list prefers its own input, then the other input, then the built-in addresses. Both start from
 * the built-in ones, so isAllowedExitIp can answer before the first update.
 */
#include "services/runtime/exit_policy.h"

#include "config/build_config.h"

#include <QRegularExpression>

namespace tavrin {

namespace {

// Trimmed dotted IPv4 addresses (four decimal octets 0 to 255 without leading zeros), each once, in
// their first order; the same cleaning the configuration builder applies to node addresses.
QStringList cleanAddresses(const QStringList& addresses) {
    // The pattern rejects "010" and empty parts but lets 999 through, hence the separate limit of
    // 255 below.
    static const QRegularExpression octet(QStringLiteral("^(0|[1-9][0-9]{0,2})$"));
    QStringList out;
    for (const QString& entry : addresses) {
        const QString address = entry.trimmed();
        const QStringList parts = address.split(QLatin1Char('.'));
        bool valid = parts.size() == 4;
        for (const QString& part : parts)
            valid = valid && octet.match(part).hasMatch() && part.toInt() <= 255;
        if (valid && !out.contains(address))
            out.append(address);
    }
    return out;
}

} // namespace

ExitPolicy::ExitPolicy(RuntimeLogLine log)
    : _log(std::move(log)), _allowedExitIps(builtInAddresses()), _nodeIps(builtInAddresses()) {}

QStringList ExitPolicy::builtInAddresses() {
    QStringList out;
    for (const std::string_view address : config::kBuiltinExitAddresses)
        out.append(QString::fromUtf8(address.data(), qsizetype(address.size())));
    return out;
}

bool ExitPolicy::isAllowedExitIp(const std::optional<QString>& address) const {
    // An absent address is refused. The match is on exact text, so the caller's address must be in
    // the same trimmed form as the list.
    return address && _allowedExitIps.contains(*address);
}

void ExitPolicy::updateExitPolicy(const QStringList& healthExitIps, const QStringList& nodeAddresses) {
    const QStringList health = cleanAddresses(healthExitIps);
    const QStringList nodes = cleanAddresses(nodeAddresses);

    QString healthSource;
    // Emptiness is judged after cleaning, so a list of nothing but malformed entries falls back
    // like an empty one. If both are empty, the built-in addresses replace what an earlier update
    // set.
    if (!health.isEmpty()) {
        _allowedExitIps = health;
        healthSource = QStringLiteral("profile");
    } else if (!nodes.isEmpty()) {
        _allowedExitIps = nodes;
        healthSource = QStringLiteral("profile_nodes");
    } else {
        _allowedExitIps = builtInAddresses();
        healthSource = QStringLiteral("fallback_const");
    }

    QString nodesSource;
    if (!nodes.isEmpty()) {
        _nodeIps = nodes;
        nodesSource = QStringLiteral("profile");
    } else if (health.isEmpty()) {
        _nodeIps = builtInAddresses();
        nodesSource = QStringLiteral("fallback_const");
    } else {
        _nodeIps = health;
        nodesSource = QStringLiteral("profile_health");
    }

    if (_log) {
        // Marks allowed exits taken from node addresses. With no health entries and two nodes the
        // line reads "health=2 health_source=profile_nodes pin_degraded=true nodes=2
        // nodes_source=profile"; the counts are those of the lists now in force.
        const bool pinDegraded = health.isEmpty() && !nodes.isEmpty();
        _log(QStringLiteral("exit_policy health=%1 health_source=%2 %3nodes=%4 nodes_source=%5")
                 .arg(_allowedExitIps.size())
                 .arg(healthSource, pinDegraded ? QStringLiteral("pin_degraded=true ") : QString())
                 .arg(_nodeIps.size())
                 .arg(nodesSource));
    }
}

} // namespace tavrin
