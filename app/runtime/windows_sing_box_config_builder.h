#pragma once

// Turns one share link and the runtime's current settings into the tunnel core's configuration
// document. Stateless: one constant instance serves every call.

#include "base/json.h"
#include "models/routing_mode.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace tavrin {

struct SingBoxLink;

// What the runtime hands the builder for one core start.
struct SingBoxConfigInputs {
    bool adBlock = false;
    // Passed by the runtime only in mode blockedThroughVpn; written unchanged.
    QStringList extraBlockedDomains;
    // "tun" gives the tun inbound; anything else (the runtime passes "system_proxy") the mixed inbound.
    QString mainInboundKind = QStringLiteral("system_proxy");
    QStringList nodeAddresses;
    std::optional<QString> probePassword;
    int probePort = 20809;
    std::optional<RoutingMode> routingMode;
    // Passed by the runtime only in modes blockedThroughVpn and russianAppsDirect; written unchanged.
    QStringList domesticDirectDomains;
};

class WindowsSingBoxConfigBuilder {
public:
    // The whole document, keys in the core's expected order. Throws what buildOutbound throws.
    Json build(const QString& link, const SingBoxConfigInputs& inputs) const;

    // The outbound tagged "proxy" for a share link. Throws ArgumentError when the link's transport
    // profile is refused or it carries a value the tunnel core refuses at start, FormatError for a link
    // that does not parse or whose password has a malformed percent escape.
    Json buildOutbound(const QString& link) const;

    // The valid dotted IPv4 addresses of the list, trimmed, each once, in their first order.
    static QStringList sanitizeNodeAddresses(const QStringList& addresses);
    // The sanitised addresses that are public, in order.
    static QStringList pingTargetAddresses(const QStringList& addresses);

private:
    static bool _isPublicIpv4(const QString& address);
    static bool _isTrue(const std::optional<QString>& text);
    Json _remoteRuleSet(const char* tag, const char* file) const;
    static Json _buildHysteria2Outbound(const SingBoxLink& uri);
    static Json _buildTrojanOutbound(const SingBoxLink& uri);
    static Json _buildVlessOutbound(const SingBoxLink& uri);
    Json _buildVlessRealityOutbound(const SingBoxLink& uri) const;
    Json _buildTuicOutbound(const QString& link) const;
    Json _buildAnyTlsOutbound(const QString& link) const;
};

} // namespace tavrin
