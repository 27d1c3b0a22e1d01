#pragma once

// The nodes of a world (tests/e2e/worlds/, default.json unless told), each with a fresh credential and
// the keys made beside the test CA, served by v2ray or by the real core as its kind asks, and that
// world with those credentials in a file for the provider stand-in, so that the configuration answer
// and the signed manifest name the running nodes.

#include "base/json.h"
#include "support/core_nodes.h"
#include "support/tunnel_nodes.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace tavrin::testing {

class WorldNodes {
public:
    explicit WorldNodes(const QString& worldFile = QString());
    explicit WorldNodes(Json world);
    WorldNodes(const WorldNodes&) = delete;
    WorldNodes& operator=(const WorldNodes&) = delete;

    // Whether every node listens; error() says why not.
    bool started() const { return _error.isEmpty(); }
    const QString& error() const { return _error; }
    const Json& world() const { return _world; }
    // The address of node index (in the world's order).
    QString address(std::size_t index) const;
    // The host the provider gives node index by: its name, else its address.
    QString host(std::size_t index) const;
    // The ProviderStub arguments that make the world with these credentials its starting point.
    QStringList providerArgs() const;
    // The node of that name the real core serves; none when v2ray serves it or there is none.
    CoreNode* coreNode(const QString& name, const QString& protocol = QString());
    // The lines of every node the real core serves, for a failure message.
    QString coreLines();

private:
    void start();

    QTemporaryDir _dir;
    Json _world;
    std::vector<std::unique_ptr<V2rayNode>> _nodes;
    std::vector<std::pair<const Json*, std::unique_ptr<CoreNode>>> _coreNodes;
    QString _error;
};

} // namespace tavrin::testing
