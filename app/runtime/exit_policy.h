#pragma once

// The exit policy the engine publishes before each start: the exit addresses a start may accept (and
// the watchdog keeps) and the node addresses given to the core's configuration and the node handshake.
// Both start as the build's three built-in addresses.

#include "runtime/runtime_log_line.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tavrin {

class ExitPolicy {
public:
    explicit ExitPolicy(RuntimeLogLine log = {});

    static QStringList builtInAddresses();

    const QStringList& allowedExitIps() const { return _allowedExitIps; }
    const QStringList& nodeIps() const { return _nodeIps; }

    // False for an absent address, else whether the allowed list holds exactly that text.
    bool isAllowedExitIp(const std::optional<QString>& address) const;

    // Replaces both lists from the engine's health-check exit addresses and node addresses (each
    // cleaned first), falling back to the other list and then to the built-in addresses, and logs the
    // sources as "exit_policy health=... health_source=... [pin_degraded=true ]nodes=... nodes_source=...".
    void updateExitPolicy(const QStringList& healthExitIps, const QStringList& nodeAddresses);

private:
    RuntimeLogLine _log;
    QStringList _allowedExitIps;
    QStringList _nodeIps;
};

} // namespace tavrin
