/*
 * Holds two address lists that are replaced together and fall back so that an engine with nothing
 * usable to offer does not leave them empty. Each update cleans both inputs, then picks a source
 * for each list: its own input first, the other input next, the built-in addresses last. Later
 * checks of an exit address use the list from the latest update.
 */
#include "runtime/exit_policy.h"

#include "config/build_config.h"
#include "runtime/windows_sing_box_config_builder.h"

namespace tavrin {

ExitPolicy::ExitPolicy(RuntimeLogLine log)
    : _log(std::move(log)), _allowedExitIps(builtInAddresses()), _nodeIps(builtInAddresses()) {}

QStringList ExitPolicy::builtInAddresses() {
    QStringList out;
    for (const std::string_view address : config::kBuiltinExitAddresses)
        out.append(QString::fromUtf8(address.data(), qsizetype(address.size())));
    return out;
}

bool ExitPolicy::isAllowedExitIp(const std::optional<QString>& address) const {
    return address && _allowedExitIps.contains(*address);
}

void ExitPolicy::updateExitPolicy(const QStringList& healthExitIps, const QStringList& nodeAddresses) {
    const QStringList health = WindowsSingBoxConfigBuilder::sanitizeNodeAddresses(healthExitIps);
    const QStringList nodes = WindowsSingBoxConfigBuilder::sanitizeNodeAddresses(nodeAddresses);

    QString healthSource;
    if (!health.isEmpty()) {
        _allowedExitIps = health;
        healthSource = QStringLiteral("profile");
    } else if (!nodes.isEmpty()) {
        // With no health addresses left after cleaning, the node addresses also become the
        // accepted exits, and the log line carries pin_degraded=true. Two cleaned nodes and no
        // health address give both lists the same two entries.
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
        const bool pinDegraded = health.isEmpty() && !nodes.isEmpty();
        // Each arg call fills the lowest-numbered places still open, so the calls must keep this
        // order. The flag brings its own trailing space, so leaving it out leaves no gap.
        _log(QStringLiteral("exit_policy health=%1 health_source=%2 %3nodes=%4 nodes_source=%5")
                 .arg(_allowedExitIps.size())
                 .arg(healthSource, pinDegraded ? QStringLiteral("pin_degraded=true ") : QString())
                 .arg(_nodeIps.size())
                 .arg(nodesSource));
    }
}

} // namespace tavrin
