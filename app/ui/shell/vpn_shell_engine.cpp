/*
 * Binds the engine to one provider and relays its change signal.
 */
#include "ui/shell/vpn_shell_engine.h"

namespace tavrin {

VpnShellEngine::VpnShellEngine(VpnProvider& provider, QObject* parent)
    : ShellEngine(parent), _provider(provider) {
    // The QObject:: prefix is needed because the class's own connect() hides QObject::connect.
    QObject::connect(&_provider, &VpnProvider::changed, this, &ShellEngine::changed);
}

} // namespace tavrin
