#pragma once

#include "base/json.h"
#include "models/vpn_endpoint.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace tavrin {

// The endpoints one user may connect to, with the legacy share links, expiry, identity and the exit
// addresses the manifest allows. Read from the configuration answer and from the profile cache, which
// holds exactly what toJson writes. Immutable value.
class VpnProfile {
public:
    struct Fields {
        QString vlessLink;
        std::optional<QString> hysteria2Link;
        std::optional<QDateTime> expiresAt;
        QList<VpnEndpoint> endpoints;
        std::int64_t manifestVersion = 1;
        std::optional<QDateTime> generatedAt;
        std::optional<QString> profileId;
        std::optional<QStringList> allowedExitIps;
        std::int64_t skippedEndpointCount = 0;
        // Why each skipped entry was refused (its failure's message), in the answer's order; not written.
        QStringList skippedEndpointReasons;
    };

    explicit VpnProfile(Fields fields) : _f(std::move(fields)) {}

    // Raises FormatError for an answer without usable endpoints or a bad selection, and
    // UnsupportedTransportException for a link-less entry without protocol; endpoint entries whose link
    // fails validation are skipped, counted and their reasons kept.
    static VpnProfile fromJson(const Json& map);
    // The profile cache form.
    Json toJson() const;
    // The map reading would use after profile selection (the given map when selection fails); for
    // diagnostic lines only.
    static Json debugActiveProfileJson(const Json& map);

    const QString& vlessLink() const { return _f.vlessLink; }
    const std::optional<QString>& hysteria2Link() const { return _f.hysteria2Link; }
    const std::optional<QDateTime>& expiresAt() const { return _f.expiresAt; }
    const QList<VpnEndpoint>& endpoints() const { return _f.endpoints; }
    std::int64_t manifestVersion() const { return _f.manifestVersion; }
    const std::optional<QDateTime>& generatedAt() const { return _f.generatedAt; }
    const std::optional<QString>& profileId() const { return _f.profileId; }
    const std::optional<QStringList>& allowedExitIps() const { return _f.allowedExitIps; }
    std::int64_t skippedEndpointCount() const { return _f.skippedEndpointCount; }
    const QStringList& skippedEndpointReasons() const { return _f.skippedEndpointReasons; }
    const Fields& fields() const { return _f; }

    // Endpoints by ascending priority (stable), or the legacy pair when there are none.
    QList<VpnEndpoint> allEndpoints() const;
    // Those of allEndpoints that are enabled and have a link.
    QList<VpnEndpoint> enabledEndpoints() const;
    // The endpoint with id "primary", else one built from the VLESS link.
    VpnEndpoint primaryEndpoint() const;
    QString location() const;
    QString serverIp() const;
    // Changes exactly when the links, the endpoints' identity/state/links or the exit list change.
    QString signature() const;

private:
    Fields _f;
};

} // namespace tavrin
