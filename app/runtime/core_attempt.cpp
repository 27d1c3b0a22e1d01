#include "runtime/core_attempt.h"

#include "runtime/mode_cascade.h"

namespace tavrin {

QCoro::Task<bool> runCoreAttempt(QString mode, CoreAttemptSteps steps) {
    co_await steps.stopCore();
    if (steps.cancelled())
        co_return false;

    const bool systemProxy = mode == kModeSystemProxy;
    bool proxyReady = true;
    if (systemProxy) {
        proxyReady = co_await steps.enableSystemProxy();
    } else {
        co_await steps.restoreProxy();
        co_await steps.disableForeignProxy();
    }

    // A system proxy that does not point at the core would let traffic bypass a tunnel that the exit
    // check, which asks through the core itself, would still accept. (Each co_await stands alone:
    // GCC 12 evaluates a co_await on the right of && even when the left is false.)
    bool running = false;
    if (proxyReady) {
        const bool configured = co_await steps.prepareConfig(mode);
        if (configured && !steps.cancelled())
            running = co_await steps.startCore();
    }
    if (running) {
        const std::optional<QString> address = co_await steps.waitForExit(systemProxy);
        if (steps.isAllowed(address)) {
            // A stop came meanwhile: the cascade's cancel step takes the core and the proxy down.
            if (steps.cancelled())
                co_return false;
            co_await steps.accept(systemProxy);
            co_return true;
        }
        steps.reject();
        co_await steps.stopCore();
    }
    co_await steps.restoreProxy();
    co_return false;
}

} // namespace tavrin
