#pragma once

// What happens when the user closes the window or the process is told to end: decide whether to quit
// at once, ask first or disconnect and quit, then give the runtime a bounded time to restore the
// system proxy and stop the core before the application ends. A proxy left pointing at a dead core
// would cut the user off from the network after the client is gone.

#include "base/clock.h"
#include "base/shared_task.h"
#include "runtime/vpn_runtime_records.h"
#include "services/preference_store.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace tavrin {

enum class QuitDecision { quitNow, ask, disconnectThenQuit };
// "quitNow", "ask", "disconnectThenQuit".
QString quitDecisionName(QuitDecision decision);

// The quit dialog's answer. "Do not ask again" counts only together with a confirmation.
class QuitPromptOutcome {
public:
    QuitPromptOutcome() = default; // not confirmed
    static QuitPromptOutcome fromDialog(bool confirmed, bool remember) {
        return QuitPromptOutcome(confirmed, confirmed && remember);
    }
    bool confirmed() const { return _confirmed; }
    bool remember() const { return _remember; }
    bool operator==(const QuitPromptOutcome&) const = default;

private:
    QuitPromptOutcome(bool confirmed, bool remember) : _confirmed(confirmed), _remember(remember) {}
    bool _confirmed = false;
    bool _remember = false;
};

// The stored wish not to be asked before quitting with a tunnel up. Only ever written as true.
class QuitPromptPreference {
public:
    QuitPromptPreference() = delete;
    static constexpr auto kKey = "quit_disconnect_prompt_suppressed";

    // An absent key or any failure of the store reads false: asking once too often is harmless.
    static QCoro::Task<bool> isSuppressed(PreferenceStore& store = PreferenceStore::instance());
    // Stores true; a failed write is ignored, so the exit goes on.
    static QCoro::Task<void> suppress(PreferenceStore& store = PreferenceStore::instance());
};

// The answer to the toolkit's exit request.
enum class ExitResponse { exit, cancel };

// Built once by the application object and alive until the process ends (a run keeps using it).
class WindowsExitHook {
public:
    struct Options {
        // Whether the engine has a tunnel connecting, connected or recovering.
        std::function<bool()> isTunnelActive;
        // Shows the quit dialog; empty when there is none, which counts as a confirmation.
        std::function<QCoro::Task<QuitPromptOutcome>()> ask;
        std::function<QCoro::Task<bool>()> isPromptSuppressed = [] {
            return QuitPromptPreference::isSuppressed();
        };
        std::function<QCoro::Task<void>()> suppressPrompt = [] { return QuitPromptPreference::suppress(); };
        // The engine's exit preparation, which ends in the runtime's.
        std::function<QCoro::Task<ExitPreparation>()> prepareForExit;
        // One line that must be on disk before the process may end.
        std::function<void(const QString&)> log = &WindowsExitHook::logToDiagnostics;
        Millis prepareTimeout{6000};
    };

    explicit WindowsExitHook(Options options, Scheduler& scheduler = systemScheduler(),
                             const Clock& clock = systemClock());

    // The exit-request callback: decides, asks when needed, prepares and answers. A request that
    // arrives while another is handled gets that request's answer; after it ends the next one starts
    // afresh (and asks again unless the preference is set).
    QCoro::Task<ExitResponse> onExitRequested();

    // The end the process was told to take (a termination signal): no decision and no dialog, only
    // the preparation within its limit. Never fails.
    QCoro::Task<void> onExitSignal(QString signalName);

    // The production log: a forced "exit" line in the diagnostic log, written at once.
    static void logToDiagnostics(const QString& text);

private:
    QCoro::Task<ExitResponse> run();
    QCoro::Task<QuitDecision> decide();
    QCoro::Task<QuitPromptOutcome> askUser();
    // The preparation and its "app_exit_proceeding" line, shared by whoever asks while it runs so that
    // a signal during a close (or the reverse) never prepares twice at once.
    QCoro::Task<void> proceed();
    QCoro::Task<bool> prepareAndLog();
    void log(const QString& text) const;

    Options _options;
    Scheduler& _scheduler;
    const Clock& _clock;
    std::optional<SharedTask<ExitResponse>> _inFlight;
    std::optional<SharedTask<bool>> _preparing;
};

} // namespace tavrin
