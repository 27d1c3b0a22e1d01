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
    tools::completeWorldSecrets(_world);
    QFile out(_dir.filePath(QStringLiteral("world.json")));
    if (!out.open(QIODevice::WriteOnly) || out.write(json::dump(_world)) < 0) {
        _error = QStringLiteral("cannot write ") + out.fileName();
        return;
    }
    for (const Json& node : _world["nodes"]) {
        _nodes.push_back(std::make_unique<V2rayNode>(tools::worldNodeSpec(node, pkiDir())));
        if (!_nodes.back()->started()) {
            _error = _nodes.back()->error();
            return;
        }
    }
}

QString WorldNodes::address(std::size_t index) const {
    return index < _nodes.size() ? _nodes[index]->address() : QString();
}

QString WorldNodes::host(std::size_t index) const {
    // The nodes were started from the world's list, in its order.
    return index < _nodes.size() ? QString::fromStdString(tools::worldNodeHost(_world.at("nodes").at(index)))
                                 : QString();
}

QStringList WorldNodes::providerArgs() const {
    return {QStringLiteral("--world"), _dir.filePath(QStringLiteral("world.json"))};
}

} // namespace tavrin::testing
