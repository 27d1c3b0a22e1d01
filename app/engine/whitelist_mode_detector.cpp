/*
 * Decides what kind of network the machine is on by opening TCP connections to two groups of hosts
 * and comparing how many in each answer. detect() hands a copy of the detector to runDetection(),
 * which runs probeAll() over the white anchors and then over the control anchors, counts the
 * successes and lets classify() turn the counts into a state. Each probe goes through answerOf(),
 * which turns a timeout or an exception into a plain no, so one bad host cannot fail the whole
 * detection.
 */
#include "engine/whitelist_mode_detector.h"

#include "base/async.h"
#include "engine/server_ping_service.h"
#include "runtime/exit_policy.h"
#include "services/api_reachability.h"

#include <vector>

namespace tavrin {

namespace {

QList<WhitelistAnchor> anchorsOn443(const QStringList& hosts) {
    QList<WhitelistAnchor> anchors;
    for (const QString& host : hosts)
        anchors.append({host, WhitelistModeDetector::kAnchorPort});
    return anchors;
}

// Keeps the probe (and whatever its closure holds) alive until its task ends, which may be after the
// limit has given up on it.
QCoro::Task<bool> runProbe(WhitelistModeDetector::Probe probe, WhitelistAnchor anchor, Millis limit) {
    co_return co_await probe(anchor.host, anchor.port, limit);
}

// One anchor's answer: a failure or a probe that outlives the limit counts as none. The limit is watched
// as the handshake's own is, or a held thread would cut short the answer the probe still waits for.
QCoro::Task<bool> answerOf(Scheduler* scheduler, const Clock* clock, WhitelistModeDetector::Probe probe,
                           WhitelistAnchor anchor, Millis limit) {
    try {
        const std::optional<bool> answered = co_await withWatchedTimeout(
            *scheduler, *clock, runProbe(std::move(probe), std::move(anchor), limit), limit);
        // Empty means the limit passed first, which then reads the same as a refused connection.
        co_return answered.value_or(false);
    } catch (...) {
        // The probe is supplied by the caller and may throw anything. Left uncaught, the exception
        // would surface at the co_await in probeAll() and lose the answers of all the other
        // anchors.
        co_return false;
    }
}

} // namespace

QString WhitelistAnchor::toString() const {
    return host + QLatin1Char(':') + QString::number(port);
}

QString whitelistNetworkStateName(WhitelistNetworkState state) {
    switch (state) {
    case WhitelistNetworkState::open:
        return QStringLiteral("open");
    case WhitelistNetworkState::whitelist:
        return QStringLiteral("whitelist");
    case WhitelistNetworkState::offline:
        return QStringLiteral("offline");
    case WhitelistNetworkState::unknown:
        break;
    }
    // The unknown case breaks out of the switch to get here, and so would a value outside the
    // enum.
    return QStringLiteral("unknown");
}

QString toString(WhitelistNetworkState state) {
    return QStringLiteral("WhitelistNetworkState.") + whitelistNetworkStateName(state);
}

QString WhitelistDetectionResult::toString() const {
    return QStringLiteral("WhitelistDetectionResult(state: %1, white: %2/%3, control: %4/%5)")
        .arg(tavrin::toString(state))
        .arg(whiteOk)
        .arg(whiteTotal)
        .arg(controlOk)
        .arg(controlTotal);
}

WhitelistModeDetector::WhitelistModeDetector(Clock& clock, Scheduler& scheduler)
    : WhitelistModeDetector(scheduler, clock,
                            [c = &clock, s = &scheduler](QString host, int port, Millis limit) {
                                // c and s point to the caller's objects, so every copy of this
                                // probe needs both to stay alive.
                                return tcpHandshakeProbe(std::move(host), port, limit, *c, *s);
                            }) {}

WhitelistModeDetector::WhitelistModeDetector(Scheduler& scheduler, const Clock& clock, Probe probe,
                                             QList<WhitelistAnchor> whiteAnchors,
                                             QList<WhitelistAnchor> controlAnchors, Millis timeout,
                                             double whitelistRatio)
    : _scheduler(&scheduler), _clock(&clock), _probe(std::move(probe)),
      _whiteAnchors(std::move(whiteAnchors)), _controlAnchors(std::move(controlAnchors)), _timeout(timeout),
      _whitelistRatio(whitelistRatio) {}

QList<WhitelistAnchor> WhitelistModeDetector::defaultWhiteAnchors() {
    // The same sites the API reachability probe uses as its internet anchors.
    return anchorsOn443(ApiReachabilityProbe::defaultInternetAnchors());
}

QList<WhitelistAnchor> WhitelistModeDetector::defaultControlAnchors() {
    return anchorsOn443(ExitPolicy::builtInAddresses());
}

QCoro::Task<bool> WhitelistModeDetector::tcpHandshakeProbe(QString host, int port, Millis limit, Clock& clock,
                                                           Scheduler& scheduler) {
    const std::optional<int> ms =
        co_await ServerPingService::measure(std::move(host), port, limit, 1, clock, scheduler);
    // The measured time is dropped: any value, even 0 ms, is a yes.
    co_return ms.has_value();
}

QCoro::Task<WhitelistDetectionResult> WhitelistModeDetector::detect() const {
    // *this is copied into a by-value parameter and so into the coroutine's frame. A member
    // coroutine would hold only the this pointer, which dangles once the detector is gone.
    return runDetection(*this);
}

QCoro::Task<WhitelistDetectionResult> WhitelistModeDetector::runDetection(WhitelistModeDetector detector) {
    // probeAll() takes the list by reference across its suspensions, which works because detector
    // lives in this frame until the result is returned.
    const QList<bool> white = co_await detector.probeAll(detector._whiteAnchors);
    const QList<bool> control = co_await detector.probeAll(detector._controlAnchors);
    WhitelistDetectionResult result;
    result.whiteOk = int(white.count(true));
    result.whiteTotal = int(white.size());
    result.controlOk = int(control.count(true));
    result.controlTotal = int(control.size());
    // Without white anchors the ratio is 0.0 instead of the NaN that 0.0 / 0 would give.
    const double ratio = result.whiteTotal > 0 ? double(result.whiteOk) / result.whiteTotal : 0.0;
    result.state = detector.classify(result.controlOk, result.whiteOk, ratio);
    co_return result;
}

QCoro::Task<QList<bool>> WhitelistModeDetector::probeAll(const QList<WhitelistAnchor>& anchors) const {
    // Every probe is started (tasks start eagerly) before the first is awaited.
    std::vector<QCoro::Task<bool>> running;
    running.reserve(std::size_t(anchors.size()));
    for (const WhitelistAnchor& anchor : anchors)
        running.push_back(answerOf(_scheduler, _clock, _probe, anchor, _timeout));
    QList<bool> answers;
    // Awaited in the order of starting, so answers[i] belongs to anchors[i]. A slow early probe
    // does not hold up the others, which are already running.
    for (auto& task : running)
        answers.append(co_await std::move(task));
    co_return answers;
}

WhitelistNetworkState WhitelistModeDetector::classify(int controlOk, int whiteOk, double ratio) const {
    // One control answer settles it, whatever the white anchors did: 1 control and 0 white is
    // still open.
    if (controlOk > 0)
        return WhitelistNetworkState::open;
    // With no control anchors their silence proves nothing, so this branch cannot report
    // whitelist, however many white anchors answered.
    if (_controlAnchors.isEmpty())
        return whiteOk == 0 ? WhitelistNetworkState::offline : WhitelistNetworkState::unknown;
    // From here on the control anchors were tried and none answered. At a ratio of 0.5, 2 of 4
    // white answers give whitelist, while 1 of 4 gives 0.25 and falls through to unknown. The
    // whiteOk test keeps a configured ratio of 0 from calling a silent network whitelist.
    if (whiteOk > 0 && ratio >= _whitelistRatio)
        return WhitelistNetworkState::whitelist;
    if (whiteOk > 0)
        return WhitelistNetworkState::unknown;
    return WhitelistNetworkState::offline;
}

} // namespace tavrin
