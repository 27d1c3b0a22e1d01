// The connect sequence and the user's disconnect.

#include "engine/vpn_provider.h"

namespace tavrin {

QCoro::Task<void> VpnProvider::connect() {
    _connectFromErrorRetry = false;
    _userDisconnectRequested = false;
    co_return;
}

QCoro::Task<void> VpnProvider::disconnect() {
    _userDisconnectRequested = true;
    co_return;
}

} // namespace tavrin
