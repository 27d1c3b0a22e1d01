#pragma once

// The split routing modes' part of the test internet: the trace service on each of their sites (leaf
// "sites": a name in the blocked domain set, a name in no set, an address in the blocked address set,
// an address in the domestic set, a LAN host, a site in the forced-proxy network) and the public
// resolver answering the hosts file's names but the LAN's, which the core asks through the node.

#include "dns_resolver.h"
#include "support/tunnel_nodes.h"

#include <QString>

#include <memory>
#include <vector>

namespace tavrin::testing {

class SplitSites {
public:
    SplitSites();
    SplitSites(const SplitSites&) = delete;
    SplitSites& operator=(const SplitSites&) = delete;

    bool started() const { return _error.isEmpty(); }
    const QString& error() const { return _error; }
    resolver::DnsResolver& resolver() { return *_resolver; }

private:
    std::vector<std::unique_ptr<TraceProcess>> _sites;
    std::unique_ptr<resolver::DnsResolver> _resolver;
    QString _error;
};

// The trace answer's URL on host (a name or an address of the plan).
QString siteTrace(const char* host);

} // namespace tavrin::testing
