/*
 * Loads a world, completes its credentials and derives from each node both what a server runs and
 * what the provider tells clients. readWorld comes first, because the loops index "nodes" without
 * checking for it. completeWorldSecrets must run before specs, links or the profile are built:
 * those only read the node, so a missing secret would come out empty. The server specs and the
 * links pass through the same spec builders, which keeps the two sides in step.
 */
#include "test_world.h"

#include <QDateTime>
#include <QFile>
#include <QUuid>

namespace tavrin::tools {

namespace {

// A value of another type counts as missing, so a number gives the fallback instead of an
// exception. An empty string that is present is returned as it is, not replaced.
std::string text(const WorldJson& object, const char* key, const char* fallback = "") {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

QString qtext(const WorldJson& object, const char* key, const char* fallback = "") {
    return QString::fromStdString(text(object, key, fallback));
}

// The time is UTC, so the ISO text ends in "Z"; 0 gives the present moment.
std::string isoIn(qint64 seconds) {
    return QDateTime::currentDateTimeUtc().addSecs(seconds).toString(Qt::ISODate).toStdString();
}

// The default of 30 days gives 2592000 seconds. Widening before the multiplication matters: 25000
// days is 2160000000 seconds, more than a 32-bit int holds. The argument must be an object, which
// part() ensures, since value() throws on other types.
qint64 validSeconds(const WorldJson& part) {
    return qint64(part.value("valid_days", 30)) * 24 * 3600;
}

// Lets a world omit "profile" or "manifest". The result refers either into the world, which must
// outlive it, or to the static empty object; a local one would dangle.
const WorldJson& part(const WorldJson& world, const char* key) {
    static const WorldJson empty = WorldJson::object();
    const auto it = world.find(key);
    return it != world.end() && it->is_object() ? *it : empty;
}

// Keeps one entry per node in node order, so nodes that share an exit repeat it.
WorldJson exitAddresses(const WorldJson& world) {
    WorldJson exits = WorldJson::array();
    for (const auto& node : world["nodes"])
        exits.push_back(worldNodeExit(node));
    return exits;
}

} // namespace

QString defaultWorldFile() {
    return QStringLiteral(TAVRIN_DEFAULT_WORLD_FILE);
}

std::optional<WorldJson> readWorld(const QString& path, QString* error) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1").arg(path);
        return std::nullopt;
    }
    // With exceptions off, malformed JSON yields a discarded value, which is not an object and so
    // ends in the same error as a wrong shape.
    WorldJson world = WorldJson::parse(file.readAll().toStdString(), nullptr, false);
    if (!world.is_object() || !world.contains("nodes") || !world["nodes"].is_array()) {
        *error = QStringLiteral("%1 is not a world: a JSON object with a \"nodes\" list").arg(path);
        return std::nullopt;
    }
    return world;
}

// Changes the world in place. A second run alters nothing already filled in, so a world saved
// afterwards keeps its credentials when it is loaded again.
void completeWorldSecrets(WorldJson& world, const QString& pki) {
    WorldJson keys = WorldJson::object();
    if (!pki.isEmpty()) {
        QFile file(pki + QStringLiteral("/node_keys.json"));
        if (file.open(QIODevice::ReadOnly))
            keys = WorldJson::parse(file.readAll().toStdString(), nullptr, false);
        // A file that does not parse leaves a discarded value; an empty object makes the lookups
        // below find nothing.
        if (!keys.is_object())
            keys = WorldJson::object();
    }
    // A key that is present wins, even with an empty value. An empty new value is not stored, so
    // the key stays absent when node_keys.json lacks it.
    const auto fill = [](WorldJson& node, const char* key, const std::string& value) {
        if (!node.contains(key) && !value.empty())
            node[key] = value;
    };
    for (auto& node : world["nodes"]) {
        // A ready link is handed out as written, so generated credentials would not match it.
        if (node.contains("link"))
            continue;
        const std::string protocol = text(node, "protocol", "vless");
        // These two identify the user by a UUID, written with hyphens in 36 characters; other
        // protocols get the same kind of random value as 32 plain hex digits.
        const bool userId = protocol == "vless" || protocol == "tuic";
        fill(node, "secret",
             QUuid::createUuid().toString(userId ? QUuid::WithoutBraces : QUuid::Id128).toStdString());
        // TUIC authenticates with a password besides the user id already stored as "secret".
        if (protocol == "tuic")
            fill(node, "password", QUuid::createUuid().toString(QUuid::Id128).toStdString());
        if (text(node, "security") == "reality") {
            fill(node, "reality_private_key", text(keys, "reality_private_key"));
            fill(node, "reality_public_key", text(keys, "reality_public_key"));
            fill(node, "reality_short_id", text(keys, "reality_short_id"));
        }
        if (protocol == "hysteria2" && text(node, "obfs") == "salamander")
            fill(node, "obfs_password", text(keys, "salamander_password"));
    }
}

// Missing keys mean VLESS over WebSocket, so a node with only an address goes to v2ray. A
// hysteria2 node, or a VLESS one with "security" set to "reality", goes to the core.
bool worldNodeOnCore(const WorldJson& node) {
    const std::string protocol = text(node, "protocol", "vless");
    const std::string transport = text(node, "transport", "ws");
    const bool webSocket = (protocol == "vless" || protocol == "trojan") && transport == "ws" &&
                           text(node, "security") != "reality";
    return !webSocket || text(node, "server") == "core";
}

std::optional<CoreNodeSpec> worldCoreNodeSpec(const WorldJson& node, const QString& pki) {
    // Transport and security are passed on empty when absent; the "ws" default of worldNodeOnCore
    // is not applied here.
    const auto kind =
        coreNodeKind(qtext(node, "protocol", "vless"), qtext(node, "transport"), qtext(node, "security"));
    if (!kind)
        return std::nullopt;
    CoreNodeSpec spec;
    spec.kind = *kind;
    spec.address = qtext(node, "address");
    spec.exit = qtext(node, "exit");
    spec.host = qtext(node, "host");
    spec.path = qtext(node, "path", "/ws");
    spec.secret = qtext(node, "secret");
    spec.password = qtext(node, "password");
    spec.obfsPassword = qtext(node, "obfs_password");
    spec.realityPrivateKey = qtext(node, "reality_private_key");
    spec.realityPublicKey = qtext(node, "reality_public_key");
    spec.realityShortId = qtext(node, "reality_short_id");
    // REALITY borrows the handshake of the provider's API host: a TLS 1.3 server that serves many
    // connections at once.
    spec.realityServerName = qtext(node, "reality_server_name", "api.tavrin.test");
    spec.realityHandshakeAddress = qtext(node, "reality_handshake", "192.0.2.10");
    spec.certFile = pki + QStringLiteral("/nodes.crt");
    spec.keyFile = pki + QStringLiteral("/nodes.key");
    return spec;
}

// Chooses between the core and v2ray by the same test that picks the server, so the link describes
// the server that runs the node. A kind the core has no spec for gives an empty string.
std::string worldNodeLink(const WorldJson& node) {
    if (node.contains("link"))
        return text(node, "link");
    if (worldNodeOnCore(node)) {
        const auto spec = worldCoreNodeSpec(node, QString());
        return spec ? coreNodeShareLink(*spec, qtext(node, "name")).toStdString() : std::string();
    }
    // The empty pki only affects the certificate paths, which nodeShareLink does not read.
    return nodeShareLink(worldNodeSpec(node, QString()), qtext(node, "name")).toStdString();
}

V2rayNodeSpec worldNodeSpec(const WorldJson& node, const QString& pki) {
    V2rayNodeSpec spec;
    // Nodes that worldNodeOnCore leaves to v2ray are VLESS or Trojan, so for them the fallback is
    // not reached.
    spec.protocol = parseNodeProtocol(qtext(node, "protocol", "vless")).value_or(V2rayNodeSpec::Vless);
    spec.address = qtext(node, "address");
    spec.exit = qtext(node, "exit");
    spec.host = qtext(node, "host");
    spec.path = qtext(node, "path", "/ws");
    spec.secret = qtext(node, "secret");
    spec.certFile = pki + QStringLiteral("/nodes.crt");
    spec.keyFile = pki + QStringLiteral("/nodes.key");
    return spec;
}

// Unlike the fallback of text(), an empty "host" also gives way to the address.
std::string worldNodeHost(const WorldJson& node) {
    const std::string host = text(node, "host");
    return host.empty() ? text(node, "address") : host;
}

std::string worldNodeExit(const WorldJson& node) {
    const std::string exit = text(node, "exit");
    return exit.empty() ? text(node, "address") : exit;
}

// A node "a" with Trojan becomes "a-trojan". Profile and manifest both use this id, so it is what
// ties their entries together.
std::string worldEndpointId(const WorldJson& node) {
    return text(node, "name") + "-" + text(node, "protocol", "vless");
}

WorldJson worldProfile(const WorldJson& world) {
    const WorldJson& profile = part(world, "profile");
    WorldJson endpoints = WorldJson::array();
    for (const auto& node : world["nodes"]) {
        const std::string protocol = text(node, "protocol", "vless");
        // The reader knows a link key per protocol only for these; "config_link" serves every one.
        const bool ownKey = protocol == "vless" || protocol == "trojan" || protocol == "hysteria2";
        // The last key depends on the protocol: a trojan node gets "trojan_link", a tuic node
        // "config_link".
        endpoints.push_back(
            WorldJson{{"id", worldEndpointId(node)},
                      {"protocol", protocol},
                      {"host", worldNodeHost(node)},
                      {"port", 443},
                      {"city", text(node, "city")},
                      {"country", text(node, "country")},
                      {ownKey ? protocol + "_link" : std::string("config_link"), worldNodeLink(node)}});
    }
    return WorldJson{{"profile_id", text(profile, "profile_id", "world")},
                     {"expires_at", isoIn(validSeconds(profile))},
                     {"allowed_exit_ips", exitAddresses(world)},
                     {"endpoints", endpoints}};
}

WorldJson worldManifestBody(const WorldJson& world) {
    const WorldJson& manifest = part(world, "manifest");
    WorldJson nodes = WorldJson::array();
    bool first = true;
    for (const auto& node : world["nodes"]) {
        const std::string protocol = text(node, "protocol", "vless");
        nodes.push_back(WorldJson{{"node_id", worldEndpointId(node)},
                                  {"role", text(node, "role", first ? "primary" : "reserve")},
                                  {"protocol", protocol},
                                  {"host", worldNodeHost(node)},
                                  {"port", 443},
                                  {"city", text(node, "city")},
                                  {"country", text(node, "country")}});
        // REALITY is tested first because such a node is usually VLESS too and would otherwise be
        // described with a WebSocket type and path. Protocols outside both branches get no
        // "transport" key.
        if (text(node, "security") == "reality")
            nodes.back()["transport"] = {{"type", "tcp"}, {"security", "reality"}};
        else if (protocol == "vless" || protocol == "trojan")
            nodes.back()["transport"] = {{"type", text(node, "transport", "ws")},
                                         {"path", text(node, "path", "/ws")}};
        first = false;
    }
    // The profile id comes from the profile part with the same fallback as in worldProfile, so the
    // two documents name the same profile; the expiry follows the manifest's own "valid_days".
    return WorldJson{{"manifest_version", manifest.value("manifest_version", 1)},
                     {"profile_id", text(part(world, "profile"), "profile_id", "world")},
                     {"generated_at", isoIn(0)},
                     {"expires_at", isoIn(validSeconds(manifest))},
                     {"min_app_version", text(manifest, "min_app_version", "1.0.0")},
                     {"allowed_exit_ips", exitAddresses(world)},
                     {"nodes", nodes}};
}

} // namespace tavrin::tools
