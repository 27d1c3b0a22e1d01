/*
 * Plays a tunnel runtime by script. Starts, stops and resets are recorded when called, then handed
 * to the chain, which runs _start, _stop and _reset; these and prepareForExit() are what write
 * _running, and a start or stop can report its status word on the stream. Measurements, probes and
 * exit checks bypass the chain and answer from their own scripts, some after waiting on the
 * scheduler.
 */
#include "support/fake_runtime_backend.h"

#include "base/async.h"

#include <QUrl>

#include <stdexcept>

namespace tavrin::testing {

FakeRuntimeBackend::FakeRuntimeBackend(Scheduler& scheduler, const Clock& clock)
    : _scheduler(scheduler), _clock(clock) {}

QCoro::Task<bool> FakeRuntimeBackend::startVpn(QString link, std::optional<VpnStartBudget> budget) {
    startCalls.push_back({link, budget, _clock.monotonic()});
    // The script is taken at the call, not when the chain reaches the start, so a queued start
    // uses up its entry even if it is cancelled while it waits.
    Start script = defaultStart;
    if (!starts.empty()) {
        script = starts.front();
        starts.pop_front();
    }
    RuntimeSequencer::StartSteps steps;
    steps.cascade = [this, script](OneShotEvent cancel) { return _start(script, cancel); };
    return _chain.start(std::move(steps));
}

QCoro::Task<bool> FakeRuntimeBackend::_start(Start script, OneShotEvent cancel) {
    _snapshot.lastStartFailure.reset();
    if (script.delay.count() > 0) {
        // Ends at whichever comes first, the cancel event or the delay; the result is not looked
        // at, since _chain.cancelled() decides. The lambda captures nothing and takes the event as
        // a parameter, because its closure is destroyed before the coroutine ends.
        QCoro::Task<std::optional<bool>> stopped = withTimeout(
            _scheduler, [](OneShotEvent event) -> QCoro::Task<void> { co_await event.wait(); }(cancel),
            script.delay);
        co_await std::move(stopped);
        if (_chain.cancelled())
            co_return false;
    }
    // Throws before _running is written, so the earlier running state stands and lastStartFailure
    // stays empty.
    if (script.throws)
        throw std::runtime_error("scripted start failure");
    _running = script.result;
    if (!script.result) {
        _snapshot.lastStartFailure = script.failure;
        co_return false;
    }
    if (script.connectedWord == ConnectedWord::beforeReturn)
        _stream.send(QStringLiteral("connected"));
    if (script.connectedWord == ConnectedWord::afterReturn) {
        // Queued behind the start's completion: sent one loop turn after the caller resumes.
        _scheduler.singleShot(Millis(0), [this] { _stream.send(QStringLiteral("connected")); });
    }
    co_return true;
}

QCoro::Task<bool> FakeRuntimeBackend::stopVpn() {
    ++stopCalls;
    return _chain.stop([this] { return _stop(); });
}

QCoro::Task<bool> FakeRuntimeBackend::_stop() {
    if (stopDelay.count() > 0)
        co_await _scheduler.sleep(stopDelay);
    // A throwing stop leaves _running as it was and sends no word, while a stopResult of false
    // still clears it and sends "disconnected".
    if (stopThrows)
        throw std::runtime_error("scripted stop failure");
    _running = false;
    _stream.send(QStringLiteral("disconnected"));
    co_return stopResult;
}

QCoro::Task<bool> FakeRuntimeBackend::reset() {
    ++resetCalls;
    return _chain.stop([this] { return _reset(); });
}

QCoro::Task<bool> FakeRuntimeBackend::_reset() {
    _running = false;
    co_return true;
}

QCoro::Task<bool> FakeRuntimeBackend::isRunning() {
    if (isRunningThrows)
        throw std::runtime_error("scripted isRunning failure");
    if (!isRunningAnswers.empty()) {
        const bool answer = isRunningAnswers.front();
        isRunningAnswers.pop_front();
        co_return answer;
    }
    co_return _running;
}

QCoro::Task<std::optional<int>> FakeRuntimeBackend::measureDelay(Millis) {
    co_return delayAnswer;
}

QCoro::Task<QMap<QString, qint64>> FakeRuntimeBackend::getStats() {
    co_return stats;
}

QCoro::Task<PublicIpCheckResult> FakeRuntimeBackend::checkPublicIp() {
    PublicIpCheckResult answer = defaultExit;
    // A queued exitAnswers entry overrides the node's answer, which overrides defaultExit. The
    // choice is made before the delay, so a start called during exitDelay does not change it.
    if (!startCalls.isEmpty())
        answer = exitByNode.value(QUrl(startCalls.back().link).host(), defaultExit);
    if (!exitAnswers.empty()) {
        answer = exitAnswers.front();
        exitAnswers.pop_front();
    }
    if (exitDelay.count() > 0)
        co_await _scheduler.sleep(exitDelay);
    co_return answer;
}

void FakeRuntimeBackend::updateProfileAvailability(bool hasHysteria2, bool hasVless) {
    availability.push_back({hasHysteria2, hasVless});
}

VpnRuntimeSnapshot FakeRuntimeBackend::snapshot() const {
    return _snapshot;
}

void FakeRuntimeBackend::updateExitPolicy(const QStringList& healthExitIps,
                                          const QStringList& nodeAddresses) {
    exitPolicies.push_back({healthExitIps, nodeAddresses});
}

QCoro::Task<std::optional<bool>> FakeRuntimeBackend::probeNodeTcp(QString nodeAddress, Millis limit) {
    probedNodes << nodeAddress;
    const Probe probe = probes.value(nodeAddress, defaultProbe);
    // With a limit of 1000, a delay of 1500 waits 1000 and yields nothing, while a delay of
    // exactly 1000 waits 1000 and yields ok. A throwing probe throws after the same wait, even
    // when late.
    const bool late = probe.delay > limit;
    const Millis wait = late ? limit : probe.delay;
    if (wait.count() > 0)
        co_await _scheduler.sleep(wait);
    if (probe.throws)
        throw std::runtime_error("scripted probe failure");
    if (late)
        co_return std::nullopt;
    co_return probe.ok;
}

QCoro::Task<std::optional<NodeHandshakeResult>>
FakeRuntimeBackend::measureNodeHandshake(QString nodeAddress) {
    co_return handshakes.value(nodeAddress, std::nullopt);
}

QCoro::Task<ExitPreparation> FakeRuntimeBackend::prepareForExit() {
    ++exitPreparations;
    _chain.setExiting();
    _chain.requestStop();
    // Read before _running is cleared, since both result flags come from it; without a core,
    // coreStopped is false too.
    const bool hadCore = _running;
    _running = false;
    ExitPreparation done;
    done.hadCore = hadCore;
    done.coreStopped = hadCore;
    co_return done;
}

} // namespace tavrin::testing
