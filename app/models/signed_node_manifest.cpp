/*
 * Turns manifest JSON into typed nodes and manifest data, filling a Fields value first and then
 * moving it into the finished object. SignedNodeManifest::fromJson finds the node list, passes
 * each object in it to ManifestNode::fromJson and then reads the manifest's own members. A node
 * that lacks a required member throws and so refuses the whole manifest, while list elements that
 * are not objects are skipped.
 */
#include "models/signed_node_manifest.h"

#include "models/manifest_verification.h"

namespace tavrin {

namespace {

[[noreturn]] void malformed(const char* message) {
    throw ManifestVerificationException(ManifestRejectReason::malformed, QString::fromLatin1(message));
}

} // namespace

ManifestNode ManifestNode::fromJson(const Json& map) {
    Fields f;
    const auto protocol = json::firstString(map, {"protocol"});
    if (!protocol)
        malformed("manifest node requires protocol");
    // Lower-casing comes before the comparison, so "HY2" becomes "hysteria2" as well.
    f.protocol = protocol->toLower();
    if (f.protocol == QLatin1String("hy2"))
        f.protocol = QStringLiteral("hysteria2");

    const auto host = json::firstString(map, {"host", "server"});
    const auto port = json::intValue(json::find(map, "port"));
    // Ports 1 and 65535 pass, 0 and 65536 do not. The test for an absent port has to precede the
    // reads of *port.
    if (!host || !port || *port < 1 || *port > 65535)
        malformed("manifest node requires host and valid port");
    f.host = *host;
    f.port = *port;

    // Read before the priority, whose default depends on it.
    f.role = json::firstString(map, {"role"}).value_or(QStringLiteral("primary")).toLower();
    // The substitute id uses the normalised protocol, so "hy2" and "hysteria2" on the same host
    // and port give the same id.
    f.nodeId =
        json::firstString(map, {"node_id", "id"})
            .value_or(f.protocol + QLatin1Char(':') + f.host + QLatin1Char(':') + QString::number(f.port));
    // A fallback node stays at 0 unless it says otherwise; only reserve nodes default to the back.
    f.priority =
        json::intValue(json::find(map, "priority")).value_or(f.role == QLatin1String("reserve") ? 10 : 0);
    const Json* enabled = json::find(map, "enabled");
    // Only a boolean false turns the node off; a missing value, 0 or the string "false" leaves it
    // enabled.
    f.enabled = !(enabled && enabled->is_boolean() && !enabled->get<bool>());
    f.location = json::firstString(map, {"location"});
    f.country = json::firstString(map, {"country"});
    f.city = json::firstString(map, {"city"});
    f.flag = json::firstString(map, {"flag"});
    if (const Json* transport = json::find(map, "transport"); transport && transport->is_object())
        f.transport = *transport;
    return ManifestNode(std::move(f));
}

SignedNodeManifest SignedNodeManifest::fromJson(const Json& map, QStringList allowedExitIps) {
    const Json* list = json::find(map, "nodes");
    // "endpoints" is tried only when "nodes" is absent; an empty "nodes" list is refused without
    // looking further.
    if (!list)
        list = json::find(map, "endpoints");
    if (!list || !list->is_array() || list->empty())
        malformed("manifest nodes must be a non-empty list");
    Fields f;
    for (const Json& element : *list) {
        if (element.is_object())
            f.nodes.push_back(ManifestNode::fromJson(element));
    }
    // A list such as [1, "a"] passes the check above but yields no node.
    if (f.nodes.isEmpty())
        malformed("manifest nodes must contain valid objects");

    // A negative number, a fraction or a value of another type leaves the default of Fields in
    // place, whereas a string that cannot be read as a number gives 1.
    const Json* version = json::find(map, "manifest_version");
    if (version && version->is_number_integer() &&
        (version->is_number_unsigned() || version->get<std::int64_t>() >= 0))
        f.manifestVersion = *json::intValue(version);
    else if (version && version->is_string())
        f.manifestVersion = json::intValue(version).value_or(1);
    f.generatedAt = json::timeValue(json::find(map, "generated_at"));
    f.profileId = json::firstString(map, {"profile_id"}).value_or(QString());
    // These come from the caller, not from the manifest JSON.
    f.allowedExitIps = std::move(allowedExitIps);
    return SignedNodeManifest(std::move(f));
}

} // namespace tavrin
