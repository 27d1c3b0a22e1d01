#pragma once

// The v2ray nodes of a world (tests/e2e/worlds/, default.json unless told), each with a fresh
// credential, and that world with those credentials in a file for the provider stand-in, so that the
// configuration answer and the signed manifest name the running nodes.

#include "base/json.h"
#include "support/tunnel_nodes.h"

#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <vector>

namespace tavrin::testing {

class WorldNodes {
public:
    explicit WorldNodes(const QString& worldFile = QString());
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

private:
    QTemporaryDir _dir;
    Json _world;
    std::vector<std::unique_ptr<V2rayNode>> _nodes;
    QString _error;
};

} // namespace tavrin::testing
