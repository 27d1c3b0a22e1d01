#pragma once

// The world of the test internet as one JSON document (tests/e2e/README.md, "The world"): the v2ray
// nodes, and the provider's configuration answer and signed manifest, both derived from those nodes.

#include "core_node_config.h"
#include "node_config.h"

#include <QString>
#include <nlohmann/json.hpp>

#include <optional>

namespace tavrin::tools {

using WorldJson = nlohmann::ordered_json;

// tests/e2e/worlds/default.json of the source tree.
QString defaultWorldFile();

// The world in path; absent with the reason in error when it cannot be read or has no node list.
std::optional<WorldJson> readWorld(const QString& path, QString* error);

// Gives every node without "link" the credentials it lacks (a fresh VLESS or TUIC user id, a
// password), so that the nodes and the provider stand-in can share a world without a committed one;
// with pki, also the keys made there beside the test CA (node_keys.json: REALITY's pair and short id,
// the salamander password of a Hysteria2 node whose "obfs" is "salamander").
void completeWorldSecrets(WorldJson& world, const QString& pki = QString());

// Whether the real core serves the node: every kind but VLESS and Trojan over WebSocket, which v2ray
// serves unless the node's "server" is "core".
bool worldNodeOnCore(const WorldJson& node);

// A node of the world as v2ray runs it, with the "nodes" leaf of pki.
V2rayNodeSpec worldNodeSpec(const WorldJson& node, const QString& pki);

// A node of the world as the real core runs it, with the "nodes" leaf of pki; absent for a kind the
// client does not accept.
std::optional<CoreNodeSpec> worldCoreNodeSpec(const WorldJson& node, const QString& pki);

// The share link the provider gives for the node: its "link", else the one of its kind.
std::string worldNodeLink(const WorldJson& node);

// What the provider gives as the node's host: its "host" (a name of the hosts file), else its address.
std::string worldNodeHost(const WorldJson& node);

// The address the node's traffic leaves from: its "exit", else its address.
std::string worldNodeExit(const WorldJson& node);

// The endpoint and manifest node id, "NAME-PROTOCOL".
std::string worldEndpointId(const WorldJson& node);

// The provider's configuration answer: every node with its host and share link, the nodes' exit
// addresses as exits.
WorldJson worldProfile(const WorldJson& world);

// The manifest body (unsigned, without sequence) that names the same nodes.
WorldJson worldManifestBody(const WorldJson& world);

} // namespace tavrin::tools
