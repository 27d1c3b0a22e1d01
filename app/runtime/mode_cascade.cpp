#include "runtime/mode_cascade.h"

#include "base/completion.h"

#include <exception>
#include <utility>

namespace tavrin {

namespace {

struct InstallOutcome {
    bool installed = false;
    std::exception_ptr error;
};

// The installer's result, or false as soon as cancel is set; the installer runs on either way.
QCoro::Task<bool> installedUnlessCancelled(std::function<QCoro::Task<bool>()> install, OneShotEvent cancel) {
    Completion<InstallOutcome> outcome;
    // The runner owns the step (and what it captured) for as long as the installer runs.
    auto installer = [](std::function<QCoro::Task<bool>()> step,
                        Completion<InstallOutcome> out) -> QCoro::Task<void> {
        try {
            const bool installed = co_await step();
            out.complete({installed, nullptr});
        } catch (...) {
            out.complete({false, std::current_exception()});
        }
    }(std::move(install), outcome);
    (void)installer; // detached
    if (!outcome.done()) {
        // The backend sets cancel when the start ends, so this waiter never outlives it.
        auto watcher = [](OneShotEvent event, Completion<InstallOutcome> out) -> QCoro::Task<void> {
            co_await event.wait();
            out.complete({false, nullptr});
        }(cancel, outcome);
        (void)watcher; // detached
    }
    auto wait = outcome.wait();
    InstallOutcome result = co_await wait;
    if (result.error)
        std::rethrow_exception(result.error);
    co_return result.installed;
}

class Cascade {
public:
    explicit Cascade(ModeCascadeSteps steps) : _s(std::move(steps)) {}

    QCoro::Task<bool> cancelAt(const char* stage) {
        log(QStringLiteral("start_cancelled stage=") + QLatin1StringView(stage));
        co_await _s.cleanup();
        co_return false;
    }
    QCoro::Task<bool> skip() {
        log(QStringLiteral("mode_cascade_skipped reason=exit_unreachable"));
        co_await _s.cleanup();
        co_return false;
    }
    void log(const QString& text) const {
        if (_s.log)
            _s.log(text);
    }

    ModeCascadeSteps _s;
};

} // namespace

namespace {

QCoro::Task<bool> runSteps(Cascade& c, OneShotEvent cancel) {
    auto& s = c._s;

    const bool installed = co_await installedUnlessCancelled(s.ensureServiceInstalled, cancel);
    if (s.cancelled())
        co_return co_await c.cancelAt("service_install");

    if (installed) {
        const bool viaService = co_await s.startViaService();
        if (s.cancelled())
            co_return co_await c.cancelAt("service");
        if (viaService)
            co_return true;
        if (!s.exitUnreachable() && s.serviceRetryAllowed()) {
            c.log(QStringLiteral("service_tun_retry_after_stale_tun_cleanup=true"));
            s.markServiceRetryUsed();
            co_await s.removeStaleTunAdapters();
            if (s.cancelled())
                co_return co_await c.cancelAt("service_stale_tun_cleanup");
            const bool retried = co_await s.startViaService();
            if (s.cancelled())
                co_return co_await c.cancelAt("service_retry");
            if (retried)
                co_return true;
        }
        c.log(QStringLiteral("service_path_failed=true"));
        if (s.exitUnreachable())
            co_return co_await c.skip();
    }

    const std::optional<QString> core = co_await s.prepareCore();
    if (s.cancelled())
        co_return co_await c.cancelAt("prepare_core");
    if (!core) {
        // Cleaned up like every other failure: the service path may have left a proxy change behind.
        c.log(QStringLiteral("core_missing=true"));
        co_await s.cleanup();
        co_return false;
    }

    const bool elevated = co_await s.isAdministrator();
    if (s.cancelled())
        co_return co_await c.cancelAt("admin_check");

    if (elevated) {
        const bool tun = co_await s.startAttempt(kModeTun, *core);
        if (s.cancelled())
            co_return co_await c.cancelAt("tun");
        if (tun)
            co_return true;
        if (s.exitUnreachable())
            co_return co_await c.skip();
        co_await s.removeStaleTunAdapters();
        if (s.cancelled())
            co_return co_await c.cancelAt("stale_tun_cleanup");
        const bool tunRetry = co_await s.startAttempt(kModeTun, *core);
        if (s.cancelled())
            co_return co_await c.cancelAt("tun_retry");
        if (tunRetry)
            co_return true;
        c.log(QStringLiteral("tun_attempt_failed=true"));
    } else {
        c.log(QStringLiteral("tun_skipped_no_admin=true"));
    }

    const bool systemProxy = co_await s.startAttempt(kModeSystemProxy, *core);
    if (s.cancelled())
        co_return co_await c.cancelAt("system_proxy");
    if (systemProxy)
        co_return true;
    c.log(QStringLiteral("external_ip_check=false"));
    co_await s.cleanup();
    co_return false;
}

} // namespace

QCoro::Task<bool> runModeCascade(OneShotEvent cancel, ModeCascadeSteps steps) {
    Cascade c(std::move(steps));
    std::exception_ptr failure;
    try {
        co_return co_await runSteps(c, std::move(cancel));
    } catch (...) {
        failure = std::current_exception();
    }
    // A failing step may have left a proxy change or a core behind, as a false one would have: undo it
    // before the failure goes on. The step's failure is the one the caller sees.
    try {
        co_await c._s.cleanup();
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

} // namespace tavrin
