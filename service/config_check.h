#pragma once

// What START may hand to the core: a configuration document that passes the core's own schema, names no
// file, gives no tag or adapter name that leaves the core's folder, and listens on loopback only.
// The core runs with the service's rights, so a document that points it at a file (a log output, a
// local rule set, a cache or certificate path) could make it read or overwrite any file on the machine,
// and one proxy inbound on a public address would open this machine's network to its neighbours.

#include <string_view>

namespace tavrin::service {

bool acceptableCoreConfig(std::string_view document);

} // namespace tavrin::service
