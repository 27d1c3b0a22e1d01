/*
 * Fills a world's missing secrets, writes it to a temporary file and then starts its nodes one by
 * one in the world's order. Both constructors lead to start(), which stops at the first failure
 * and leaves the reason in _error, and an empty _error is what counts as started. Each node goes
 * either to the core or to v2ray, and the lookups below read the same _world the nodes were
 * started from.
 */
#include "support/world_nodes.h"

#include "support/test_internet.h"
#include "test_world.h"

#include <QFile>

namespace tavrin::testing {

WorldNodes::WorldNodes(const QString& worldFile) {
    auto world = tools::readWorld(worldFile.isEmpty() ? tools::defaultWorldFile() : worldFile, &_error);
    if (!world)
        return;
    _world = std::move(*world);
    start();
}

WorldNodes::WorldNodes(Json world) : _world(std::move(world)) {
    start();
}

void WorldNodes::start() {
    // Secrets come first, so that the file handed to the provider and the nodes started below
    // share the same credentials.
    tools::completeWorldSecrets(_world, pkiDir());
    QFile out(_dir.filePath(QStringLiteral("world.json")));
    if (!out.open(QIODevice::WriteOnly) || out.write(json::dump(_world)) < 0) {
        _error = QStringLiteral("cannot write ") + out.fileName();
        return;
    }
    for (const Json& node : _world["nodes"]) {
        if (tools::worldNodeOnCore(node)) {
            auto spec = tools::worldCoreNodeSpec(node, pkiDir());
            if (!spec) {
                _error =
                    QStringLiteral("a node of a kind no link gives: ") + QString::fromStdString(node.dump());
                return;
            }
            // The pair keeps a pointer into _world, so the nodes array must not be replaced or
            // resized while _coreNodes is in use.
            _coreNodes.emplace_back(&node, std::make_unique<CoreNode>(*spec));
            if (!_coreNodes.back().second->started()) {
                _error = _coreNodes.back().second->error();
                return;
            }
            continue;
        }
        _nodes.push_back(std::make_unique<V2rayNode>(tools::worldNodeSpec(node, pkiDir())));
        if (!_nodes.back()->started()) {
            _error = _nodes.back()->error();
            return;
        }
    }
}

// Needs a world that was read, since at() throws without "nodes"; an index past the end gives an
// empty string.
QString WorldNodes::address(std::size_t index) const {
    const Json& nodes = _world.at("nodes");
    return index < nodes.size() ? QString::fromStdString(nodes.at(index).value("address", std::string()))
                                : QString();
}

// An empty protocol matches the first node of that name; a node without a protocol counts as
// vless.
CoreNode* WorldNodes::coreNode(const QString& name, const QString& protocol) {
    for (auto& [node, core] : _coreNodes) {
        if (node->value("name", std::string()) == name.toStdString() &&
            (protocol.isEmpty() || node->value("protocol", std::string("vless")) == protocol.toStdString()))
            return core.get();
    }
    return nullptr;
}

QString WorldNodes::coreLines() {
    QString text;
    for (auto& [node, core] : _coreNodes)
        text +=
            QStringLiteral("--- node %1 (%2):\n%3\n")
                .arg(QString::fromStdString(node->value("name", std::string())),
                     QString::fromStdString(node->value("protocol", std::string("vless"))), core->lines());
    return text;
}

QString WorldNodes::host(std::size_t index) const {
    const Json& nodes = _world.at("nodes");
    return index < nodes.size() ? QString::fromStdString(tools::worldNodeHost(nodes.at(index))) : QString();
}

QStringList WorldNodes::providerArgs() const {
    return {QStringLiteral("--world"), _dir.filePath(QStringLiteral("world.json"))};
}

} // namespace tavrin::testing
