#pragma once

#include "base/json.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace tavrin {

// One connectable endpoint of the provider: node address, share link, protocol, priority and the
// labels the screens show. Immutable value.
class VpnEndpoint {
public:
    struct Fields {
        QString id;
        QString titleKey;
        QString location;
        QString serverIp;
        std::optional<QString> expectedExitIp;
        QString configLink;
        QString protocol;
        bool enabled = false;
        std::int64_t priority = 0;
        std::optional<QString> country;
        std::optional<QString> city;
        std::optional<QString> flagEmoji;
        bool operator==(const Fields&) const = default;
    };

    explicit VpnEndpoint(Fields fields) : _f(std::move(fields)) {}

    // Reads one endpoint entry; an active entry (enabled, or with a link) has its link validated and
    // raises FormatError or UnsupportedTransportException when it fails.
    static VpnEndpoint fromJson(const Json& map);
    Json toJson() const;

    // Legacy endpoints built from a bare share link, without validation.
    static VpnEndpoint primary(const QString& link);
    static VpnEndpoint primaryHysteria2(const QString& link);
    static VpnEndpoint fallbackVless(const QString& link);

    // Fills the second place of a legacy profile without a Hysteria2 link.
    static const VpnEndpoint& reservePlaceholder();
    static const QString& server1Address();
    static const QString& server2Address();
    static const QString& defaultServerHost();

    const QString& id() const { return _f.id; }
    const QString& titleKey() const { return _f.titleKey; }
    const QString& location() const { return _f.location; }
    const QString& serverIp() const { return _f.serverIp; }
    const std::optional<QString>& expectedExitIp() const { return _f.expectedExitIp; }
    const QString& configLink() const { return _f.configLink; }
    const QString& protocol() const { return _f.protocol; }
    bool enabled() const { return _f.enabled; }
    std::int64_t priority() const { return _f.priority; }
    const std::optional<QString>& country() const { return _f.country; }
    const std::optional<QString>& city() const { return _f.city; }
    const std::optional<QString>& flagEmoji() const { return _f.flagEmoji; }
    const Fields& fields() const { return _f; }

    // Displayed flag: the given flag, else one found from the place names, else the globe.
    QString flag() const;
    // What the home screen translates as the location.
    QString displayLocationKey() const;
    // Title key of the server card: the built-in nodes have their own.
    QString serverTitleKey() const;

    bool operator==(const VpnEndpoint&) const = default;

private:
    Fields _f;
};

} // namespace tavrin
