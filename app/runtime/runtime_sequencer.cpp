/*
 * Lines up actions by chaining one event to the next, and runs a start as one such action with
 * checks for a stop around it. stop() cancels first and queues second; start() notes the stop
 * generation when asked, and runStart() compares it once its turn comes. The generation reaches a
 * start that still waits, the cancel event one that is inside its cascade.
 */
#include "runtime/runtime_sequencer.h"

namespace tavrin {

QCoro::Task<bool> RuntimeSequencer::serialized(std::function<QCoro::Task<bool>()> action) {
    // The tail is swapped before the first suspension, so the order of calls is the order of
    // running: while A runs, B waits for A's event and C for B's.
    const OneShotEvent previous = _tail;
    const OneShotEvent mine;
    _tail = mine;
    co_await previous.wait();
    std::exception_ptr error;
    bool result = false;
    try {
        result = co_await action();
    } catch (...) {
        error = std::current_exception();
    }
    // Set on the error path too, before the rethrow; otherwise everything queued behind would wait
    // forever.
    mine.set();
    if (error)
        std::rethrow_exception(error);
    co_return result;
}

void RuntimeSequencer::requestStop() {
    ++_stopGeneration;
    if (_startCancel && !_startCancel->isSet())
        _startCancel->set();
}

QCoro::Task<bool> RuntimeSequencer::stop(std::function<QCoro::Task<bool>()> body) {
    requestStop();
    return serialized(std::move(body));
}

QCoro::Task<bool> RuntimeSequencer::start(StartSteps steps) {
    // Read now, not when the turn comes: asked for at generation 3, a start that finds 4 after a
    // stop ends as cancelled.
    const int requestedAt = _stopGeneration;
    auto shared = std::make_shared<StartSteps>(std::move(steps));
    return serialized([this, requestedAt, shared]() { return runStart(requestedAt, *shared); });
}

QCoro::Task<bool> RuntimeSequencer::runStart(int requestedAt, StartSteps steps) {
    auto log = [&steps](const QString& text) {
        if (steps.log)
            steps.log(text);
    };
    if (steps.begin)
        steps.begin();
    if (steps.awaitStartupRecovery)
        co_await steps.awaitStartupRecovery(QStringLiteral("start"));
    // From here cancelled() speaks of this start. The check below also catches a stop that came
    // during the recovery wait.
    _startGeneration = requestedAt;
    if (_exiting) {
        log(QStringLiteral("start_refused app_exiting=true"));
        co_return false;
    }
    if (cancelled()) {
        log(QStringLiteral("start_cancelled stage=queued"));
        co_return false;
    }

    const OneShotEvent cancel;
    _starting = true;
    _startCancel = cancel;
    _lastStartFailure.reset();
    auto finish = [this, cancel] {
        _starting = false;
        _startCancel.reset();
        cancel.set(); // releases anything still waiting on it
    };
    bool ok = false;
    try {
        ok = co_await steps.cascade(cancel);
    } catch (...) {
        // Without this a throwing cascade would leave starting() true and a stale cancel event
        // behind.
        finish();
        throw;
    }
    if (!ok) {
        // Cancellation is tested first, so a cascade cut short by a stop records no failure kind.
        if (cancelled()) {
            log(QStringLiteral("start_failure=cancelled"));
        } else {
            const VpnStartFailure kind = steps.exitUnreachable && steps.exitUnreachable()
                                             ? VpnStartFailure::exitTimeout
                                             : VpnStartFailure::startFailed;
            _lastStartFailure = kind;
            log(QStringLiteral("start_failure=") + vpnStartFailureName(kind));
        }
    }
    finish();
    co_return ok;
}

} // namespace tavrin
