#pragma once

// Joins the verified manifest's nodes with the user's credentials from the configuration answer: every
// enabled node for which a credential is found becomes one endpoint, with the node's identity, address
// and labels and the credential's share link. Nothing raises; the result may have no endpoints.

#include "models/signed_node_manifest.h"
#include "models/vpn_endpoint.h"
#include "models/vpn_profile.h"

#include <QList>
#include <QString>

#include <optional>

namespace tavrin::manifest_merge {

VpnProfile merge(const VpnProfile& profile, const SignedNodeManifest& manifest);

// The link moved to the node's host and port with the node's transport parameters; absent for a link
// without host or explicit port, or a protocol that is never re-hosted.
std::optional<QString> rehostCredentialLink(const QString& link, const ManifestNode& node);
QString transportKeyForLink(const QString& link);
QString transportKeyForNode(const ManifestNode& node);
QString normalizeTransportKey(const QString& protocol, const QString& transport);
std::optional<int> endpointPort(const VpnEndpoint& endpoint);

} // namespace tavrin::manifest_merge
