#pragma once

// The engine over the real sign-in and profile services (one API client, the stored preferences), with
// only the tunnel runtime a stand-in, on the real event loop: what the application builds, for tests
// against the provider stand-in.

#include "engine/vpn_provider.h"

#include <memory>

namespace tavrin::testing {

std::unique_ptr<VpnProvider> makeServiceEngine();

} // namespace tavrin::testing
