#pragma once

// What START may hand to the core: a configuration document that passes the core's own schema and names
// no file.
// The core runs with the service's rights, so a document that points it at a file (a log output, a
// local rule set, a cache or certificate path) could make it read or overwrite any file on the machine.

#include <string_view>

namespace tavrin::service {

bool acceptableCoreConfig(std::string_view document);

} // namespace tavrin::service
