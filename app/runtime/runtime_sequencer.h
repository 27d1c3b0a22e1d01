#pragma once

// The backend's serial chain and the cancellation of a running start. Starts, stops and resets run one
// after another in the order they were asked for, and a failing one does not block the next. A stop
// request counts up a generation at once, before it queues, so a running or queued start sees it at
// its next check; the start compares the generation it captured when it was asked for.

#include "base/one_shot_event.h"
#include "runtime/runtime_log_line.h"
#include "runtime/vpn_runtime_records.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace tavrin {

class RuntimeSequencer {
public:
    struct StartSteps {
        // Runs first on the chain (the budget and the per-start flags).
        std::function<void()> begin;
        std::function<QCoro::Task<void>(QString phase)> awaitStartupRecovery;
        // The cascade; cancel is set by a stop request.
        std::function<QCoro::Task<bool>(OneShotEvent cancel)> cascade;
        // Read after a failed cascade: the last attempt's exit was unreachable.
        std::function<bool()> exitUnreachable;
        RuntimeLogLine log;
    };

    RuntimeSequencer() { _tail.set(); }

    // Runs action after everything queued before it has ended; yields its value or its error.
    QCoro::Task<bool> serialized(std::function<QCoro::Task<bool>()> action);

    // A start on the chain, refused when exiting, cancelled when a stop came after it was asked for.
    QCoro::Task<bool> start(StartSteps steps);
    // Cancels a running start at once, then runs body on the chain (the stop or the reset).
    QCoro::Task<bool> stop(std::function<QCoro::Task<bool>()> body);
    void requestStop();

    // A stop came after the running start was requested.
    bool cancelled() const { return _startGeneration != _stopGeneration; }
    bool starting() const { return _starting; }
    bool exiting() const { return _exiting; }
    // Later starts are refused.
    void setExiting() { _exiting = true; }
    std::optional<VpnStartFailure> lastStartFailure() const { return _lastStartFailure; }

private:
    QCoro::Task<bool> runStart(int requestedAt, StartSteps steps);

    OneShotEvent _tail;
    int _stopGeneration = 0;
    int _startGeneration = 0;
    std::optional<OneShotEvent> _startCancel;
    bool _starting = false;
    bool _exiting = false;
    std::optional<VpnStartFailure> _lastStartFailure;
};

} // namespace tavrin
