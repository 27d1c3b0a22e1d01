/*
 * Handles two ways of ending the application: an exit request, which run() may refuse after asking
 * the user, and a signal, which is not refused. Both lead to proceed(), which waits for one shared
 * preparation whose outcome is logged. The slots _inFlight and _preparing hold the request and the
 * preparation under way, so overlapping callers join them instead of starting new ones. A failing
 * decision, dialog or preparation is turned into an answer that lets the exit go on.
 */
#include "runtime/windows_exit_hook.h"

#include "base/async.h"
#include "runtime/runtime_session_log.h"
#include "services/diagnostic_log.h"

#include <exception>
#include <utility>

namespace tavrin {

namespace {
// Gives a useful name only inside a catch block, since elsewhere std::current_exception() is null.
QString errorName() {
    return RuntimeSessionLog::safeError(std::current_exception());
}
} // namespace

QString quitDecisionName(QuitDecision decision) {
    switch (decision) {
    case QuitDecision::quitNow:
        return QStringLiteral("quitNow");
    case QuitDecision::ask:
        return QStringLiteral("ask");
    case QuitDecision::disconnectThenQuit:
        return QStringLiteral("disconnectThenQuit");
    }
    // Reached only by a value outside the enumeration; the name matches the choice decide() falls
    // back on.
    return QStringLiteral("disconnectThenQuit");
}

QCoro::Task<bool> QuitPromptPreference::isSuppressed(PreferenceStore& store) {
    try {
        co_return store.getBool(QLatin1String(kKey)).value_or(false);
    } catch (...) {
        co_return false;
    }
}

QCoro::Task<void> QuitPromptPreference::suppress(PreferenceStore& store) {
    try {
        store.setBool(QLatin1String(kKey), true);
    } catch (...) {
    }
    co_return;
}

WindowsExitHook::WindowsExitHook(Options options, Scheduler& scheduler, const Clock& clock)
    : _options(std::move(options)), _scheduler(scheduler), _clock(clock) {}

void WindowsExitHook::logToDiagnostics(const QString& text) {
    DiagnosticLog::logNow(QStringLiteral("exit"), text);
}

void WindowsExitHook::log(const QString& text) const {
    if (_options.log)
        _options.log(text);
}

QCoro::Task<ExitResponse> WindowsExitHook::onExitRequested() {
    // A run that finished without ever suspending is done before it is stored, so "done" rather than
    // "cleared at the end" marks the slot free.
    if (!_inFlight || _inFlight->isDone())
        _inFlight.emplace(run());
    // A copy is awaited, because a later request may refill the slot once this run is done but
    // before this caller has resumed.
    const SharedTask<ExitResponse> current = *_inFlight;
    co_return co_await current.result();
}

QCoro::Task<void> WindowsExitHook::onExitSignal(QString signalName) {
    log(QStringLiteral("app_exit_requested"));
    log(QStringLiteral("app_exit_signal=") + signalName);
    co_await proceed();
}

QCoro::Task<ExitResponse> WindowsExitHook::run() {
    log(QStringLiteral("app_exit_requested"));
    const QuitDecision decision = co_await decide();
    log(QStringLiteral("app_exit_decision=") + quitDecisionName(decision));

    if (decision == QuitDecision::ask) {
        const QuitPromptOutcome outcome = co_await askUser();
        if (!outcome.confirmed()) {
            log(QStringLiteral("app_exit_cancelled_by_user"));
            co_return ExitResponse::cancel;
        }
        if (outcome.remember()) {
            try {
                co_await _options.suppressPrompt();
            } catch (...) {
                // Not being asked next time is a convenience; the exit goes on.
            }
            log(QStringLiteral("app_exit_prompt_suppressed_by_user"));
        }
        log(QStringLiteral("app_exit_confirmed_by_user"));
    }

    co_await proceed();
    co_return ExitResponse::exit;
}

QCoro::Task<QuitDecision> WindowsExitHook::decide() {
    try {
        // The tunnel is checked first: without one, the stored preference is not read and no
        // dialog follows.
        if (!_options.isTunnelActive())
            co_return QuitDecision::quitNow;
        const bool suppressed = co_await _options.isPromptSuppressed();
        co_return suppressed ? QuitDecision::disconnectThenQuit : QuitDecision::ask;
    } catch (...) {
        // Not knowing whether a tunnel is up: take the road that leaves nothing behind.
        log(QStringLiteral("app_exit_decision_error=") + errorName());
        co_return QuitDecision::disconnectThenQuit;
    }
}

QCoro::Task<QuitPromptOutcome> WindowsExitHook::askUser() {
    try {
        // An empty ask raises bad_function_call, logged like any failing dialog.
        co_return co_await _options.ask();
    } catch (...) {
        log(QStringLiteral("app_exit_prompt_error=") + errorName());
        // A broken dialog must not keep the application open, so it counts as a yes, with nothing
        // to remember.
        co_return QuitPromptOutcome::fromDialog(true, false);
    }
}

QCoro::Task<void> WindowsExitHook::proceed() {
    if (!_preparing || _preparing->isDone())
        _preparing.emplace(prepareAndLog());
    const SharedTask<bool> current = *_preparing;
    co_await current.result();
}

// Turns a failed preparation into log text, so the callers of proceed() do not see it as an
// exception. The returned true carries no meaning; it only gives the shared task a value.
QCoro::Task<bool> WindowsExitHook::prepareAndLog() {
    const Millis started = _clock.monotonic();
    QString outcome;
    try {
        // An empty result means the limit passed: with the default 6000 ms, a hanging preparation
        // logs outcome=timeout with an ms value of about 6000.
        const auto prepared =
            co_await withTimeout(_scheduler, _options.prepareForExit(), _options.prepareTimeout);
        outcome = prepared ? prepared->marker() : QStringLiteral("outcome=timeout");
    } catch (...) {
        outcome = QStringLiteral("outcome=error=") + errorName();
    }
    const Millis elapsed = _clock.monotonic() - started;
    log(QStringLiteral("app_exit_proceeding ") + outcome + QStringLiteral(" ms=") +
        QString::number(elapsed.count()));
    co_return true;
}

} // namespace tavrin
