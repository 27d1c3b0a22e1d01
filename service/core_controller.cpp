#include "core_controller.h"

#include <algorithm>

namespace tavrin::service {

CoreStart CoreController::start(const std::string& document) {
    std::lock_guard guard(_lock);
    CoreStart outcome;
    outcome.ended = endLocked();
    if (!_host.writeConfig(document)) {
        _host.removeConfig();
        return outcome;
    }
    _process = _host.launch();
    if (!_process || !settles(*_process)) {
        _process.reset();
        _host.removeConfig();
        return outcome;
    }
    outcome.started = true;
    return outcome;
}

bool CoreController::settles(CoreProcess& process) {
    const auto until = _clock.now() + _settle;
    for (;;) {
        // Looked at after each pause: a core that ended while this thread was held up is not taken for
        // one that runs.
        if (!process.running())
            return false;
        const auto now = _clock.now();
        if (now >= until)
            return true;
        _clock.sleepFor(std::min(kCoreSettlePoll, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
    }
}

bool CoreController::status() {
    std::lock_guard guard(_lock);
    if (_process && !_process->running()) {
        _process.reset();
        _host.removeConfig();
    }
    return _process != nullptr;
}

bool CoreController::stop() {
    std::lock_guard guard(_lock);
    return endLocked();
}

bool CoreController::endLocked() {
    if (!_process)
        return false;
    const bool wasRunning = _process->running();
    _process->terminate();
    _process.reset();
    // The document carries the node's credentials; it must not outlive the core.
    _host.removeConfig();
    return wasRunning;
}

} // namespace tavrin::service
