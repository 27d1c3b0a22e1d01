#pragma once

// The provider's signed list of nodes: where each node is, how it is reached, its role and labels, and
// the exit addresses a working tunnel may show. It carries no credential; the merge joins the nodes
// with the user's share links. Immutable values, built only from a verified manifest.

#include "base/json.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace tavrin {

class ManifestNode {
public:
    struct Fields {
        QString nodeId;
        QString role;
        QString protocol;
        QString host;
        std::int64_t port = 0;
        std::int64_t priority = 0;
        bool enabled = true;
        std::optional<QString> location;
        std::optional<QString> country;
        std::optional<QString> city;
        std::optional<QString> flag;
        Json transport = Json::object();
    };

    explicit ManifestNode(Fields fields) : _f(std::move(fields)) {}

    // Raises ManifestVerificationException (malformed) for a node without protocol, host or valid port.
    static ManifestNode fromJson(const Json& map);

    const QString& nodeId() const { return _f.nodeId; }
    const QString& role() const { return _f.role; }
    const QString& protocol() const { return _f.protocol; }
    const QString& host() const { return _f.host; }
    std::int64_t port() const { return _f.port; }
    std::int64_t priority() const { return _f.priority; }
    bool enabled() const { return _f.enabled; }
    const std::optional<QString>& location() const { return _f.location; }
    const std::optional<QString>& country() const { return _f.country; }
    const std::optional<QString>& city() const { return _f.city; }
    const std::optional<QString>& flag() const { return _f.flag; }
    const Json& transport() const { return _f.transport; }

private:
    Fields _f;
};

class SignedNodeManifest {
public:
    struct Fields {
        std::int64_t manifestVersion = 1;
        std::optional<QDateTime> generatedAt;
        QString profileId;
        QStringList allowedExitIps;
        QList<ManifestNode> nodes;
    };

    explicit SignedNodeManifest(Fields fields) : _f(std::move(fields)) {}

    // The nodes of a manifest whose exit list has been checked already; raises
    // ManifestVerificationException (malformed) when there is no readable node or a node is incomplete.
    static SignedNodeManifest fromJson(const Json& map, QStringList allowedExitIps);

    std::int64_t manifestVersion() const { return _f.manifestVersion; }
    const std::optional<QDateTime>& generatedAt() const { return _f.generatedAt; }
    const QString& profileId() const { return _f.profileId; }
    const QStringList& allowedExitIps() const { return _f.allowedExitIps; }
    const QList<ManifestNode>& nodes() const { return _f.nodes; }

private:
    Fields _f;
};

struct VerifiedManifest {
    SignedNodeManifest manifest;
};

} // namespace tavrin
