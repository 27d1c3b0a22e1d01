#include "core_controller.h"

namespace tavrin::service {

bool CoreController::start(const std::string& document) {
    std::lock_guard guard(_lock);
    endLocked();
    if (!_host.writeConfig(document)) {
        _host.removeConfig();
        return false;
    }
    _process = _host.launch();
    if (!_process) {
        _host.removeConfig();
        return false;
    }
    return true;
}

bool CoreController::status() {
    std::lock_guard guard(_lock);
    if (_process && !_process->running()) {
        _process.reset();
        _host.removeConfig();
    }
    return _process != nullptr;
}

void CoreController::stop() {
    std::lock_guard guard(_lock);
    endLocked();
}

void CoreController::endLocked() {
    if (!_process)
        return;
    _process->terminate();
    _process.reset();
    // The document carries the node's credentials; it must not outlive the core.
    _host.removeConfig();
}

} // namespace tavrin::service
