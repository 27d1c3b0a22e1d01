#include "test_world.h"

#include <QDateTime>
#include <QFile>
#include <QUuid>

namespace tavrin::tools {

namespace {

std::string text(const WorldJson& object, const char* key, const char* fallback = "") {
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string(fallback);
}

QString qtext(const WorldJson& object, const char* key, const char* fallback = "") {
    return QString::fromStdString(text(object, key, fallback));
}

std::string isoIn(qint64 seconds) {
    return QDateTime::currentDateTimeUtc().addSecs(seconds).toString(Qt::ISODate).toStdString();
}

qint64 validSeconds(const WorldJson& part) {
    return qint64(part.value("valid_days", 30)) * 24 * 3600;
}

const WorldJson& part(const WorldJson& world, const char* key) {
    static const WorldJson empty = WorldJson::object();
    const auto it = world.find(key);
    return it != world.end() && it->is_object() ? *it : empty;
}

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
    WorldJson world = WorldJson::parse(file.readAll().toStdString(), nullptr, false);
    if (!world.is_object() || !world.contains("nodes") || !world["nodes"].is_array()) {
        *error = QStringLiteral("%1 is not a world: a JSON object with a \"nodes\" list").arg(path);
        return std::nullopt;
    }
    return world;
}

void completeWorldSecrets(WorldJson& world) {
    for (auto& node : world["nodes"]) {
        if (node.contains("secret") || node.contains("link"))
            continue;
        const QUuid id = QUuid::createUuid();
        node["secret"] = (text(node, "protocol") == "trojan" ? id.toString(QUuid::Id128)
                                                             : id.toString(QUuid::WithoutBraces))
                             .toStdString();
    }
}

V2rayNodeSpec worldNodeSpec(const WorldJson& node, const QString& pki) {
    V2rayNodeSpec spec;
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

std::string worldNodeHost(const WorldJson& node) {
    const std::string host = text(node, "host");
    return host.empty() ? text(node, "address") : host;
}

std::string worldNodeExit(const WorldJson& node) {
    const std::string exit = text(node, "exit");
    return exit.empty() ? text(node, "address") : exit;
}

std::string worldEndpointId(const WorldJson& node) {
    return text(node, "name") + "-" + text(node, "protocol", "vless");
}

WorldJson worldProfile(const WorldJson& world) {
    const WorldJson& profile = part(world, "profile");
    WorldJson endpoints = WorldJson::array();
    for (const auto& node : world["nodes"]) {
        const std::string protocol = text(node, "protocol", "vless");
        const std::string link =
            node.contains("link")
                ? text(node, "link")
                : nodeShareLink(worldNodeSpec(node, QString()), qtext(node, "name")).toStdString();
        endpoints.push_back(WorldJson{{"id", worldEndpointId(node)},
                                      {"protocol", protocol},
                                      {"host", worldNodeHost(node)},
                                      {"port", 443},
                                      {"city", text(node, "city")},
                                      {"country", text(node, "country")},
                                      {protocol + "_link", link}});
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
        nodes.push_back(WorldJson{{"node_id", worldEndpointId(node)},
                                  {"role", text(node, "role", first ? "primary" : "reserve")},
                                  {"protocol", text(node, "protocol", "vless")},
                                  {"host", worldNodeHost(node)},
                                  {"port", 443},
                                  {"city", text(node, "city")},
                                  {"country", text(node, "country")},
                                  {"transport", {{"type", "ws"}, {"path", text(node, "path", "/ws")}}}});
        first = false;
    }
    return WorldJson{{"manifest_version", manifest.value("manifest_version", 1)},
                     {"profile_id", text(part(world, "profile"), "profile_id", "world")},
                     {"generated_at", isoIn(0)},
                     {"expires_at", isoIn(validSeconds(manifest))},
                     {"min_app_version", text(manifest, "min_app_version", "1.0.0")},
                     {"allowed_exit_ips", exitAddresses(world)},
                     {"nodes", nodes}};
}

} // namespace tavrin::tools
