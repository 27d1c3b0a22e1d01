/*
 * Picks the node a connect starts on by trying candidates in a fixed order against two predicates,
 * and probes nodes in small waves under one overall time cap. run, runWaves and probeOne share a
 * reference-counted ProbeRun. Each probeOne passes its answer to the callback while stop is unset,
 * runWaves starts the next wave once the current one has fully answered, and run sleeps until
 * finished is set by the last wave or by the cap timer.
 */
#include "engine/node_selection.h"

#include "base/one_shot_event.h"

#include <memory>

namespace tavrin {

namespace {

bool isAmong(const std::optional<QString>& node, const QStringList& nodes) {
    return node && nodes.contains(*node);
}

// What the waves and the cap share; it outlives run when a wave's probes answer late.
struct ProbeRun {
    OneShotEvent stop;
    OneShotEvent finished;
    std::function<bool()> decided;
    std::function<void(const QString&, bool)> onResult;
    NodeReachabilityProbe::Probe probe;
};

// Parameters are taken by value because the coroutine is detached and can outlive the caller's
// loop variables and even run itself.
QCoro::Task<void> probeOne(std::shared_ptr<ProbeRun> run, QString node, std::shared_ptr<int> left,
                           OneShotEvent groupDone) {
    std::optional<bool> result;
    try {
        // A throw must not skip the countdown below, or the wave would hang until the overall cap.
        result = co_await run->probe(node, NodeReachabilityProbe::kPerNodeLimit);
    } catch (...) {
        result.reset();
    }
    if (result && !run->stop.isSet())
        run->onResult(node, *result);
    if (--*left == 0)
        groupDone.set();
}

QCoro::Task<void> runWaves(std::shared_ptr<ProbeRun> run, QStringList targets) {
    for (qsizetype at = 0; at < targets.size(); at += NodeReachabilityProbe::kWaveSize) {
        if (run->stop.isSet() || run->decided())
            break;
        const QStringList group = targets.mid(at, NodeReachabilityProbe::kWaveSize);
        // Set to the full size before any probe starts. A probe may finish without suspending, and
        // a count raised one by one would then reach zero early.
        auto left = std::make_shared<int>(int(group.size()));
        OneShotEvent groupDone;
        for (const QString& node : group) {
            // Each probe gets its own copy of groupDone, which relies on copies of a OneShotEvent
            // sharing one signal.
            auto task = probeOne(run, node, left, groupDone);
            (void)task; // detached: ends when its probe answers
        }
        co_await groupDone.wait();
    }
    run->finished.set();
}

} // namespace

// The manual node comes first although it is the second parameter. With nodes A, B, C, manual C
// and last working B, the chain is C, B, A.
QStringList NodeSelection::candidateChain(const std::optional<QString>& lastWorking,
                                          const std::optional<QString>& manual, const QStringList& nodes) {
    QStringList chain;
    auto add = [&](const std::optional<QString>& node) {
        if (node && nodes.contains(*node) && !chain.contains(*node))
            chain << *node;
    };
    add(manual);
    add(lastWorking);
    for (const QString& node : nodes)
        add(node);
    return chain;
}

std::optional<StartNodeChoice>
NodeSelection::chooseStartNode(const NodePredicate& blocked, const NodePredicate& avoided,
                               const std::optional<QString>& lastWorkingIn, bool manualFresh,
                               const std::optional<QString>& manualIn, const QStringList& nodes) {
    if (nodes.isEmpty())
        return std::nullopt;
    const auto manual = isAmong(manualIn, nodes) ? manualIn : std::nullopt;
    const auto lastWorking = isAmong(lastWorkingIn, nodes) ? lastWorkingIn : std::nullopt;
    // A fresh pick wins before either predicate is asked, so even a blocked node is returned.
    if (manual && manualFresh)
        return StartNodeChoice{*manual, StartNodeReason::manualFresh, false};
    auto usable = [&](const QString& node) { return !blocked(node) && !avoided(node); };
    const bool manualUnusable = manual && !usable(*manual);
    if (manual && !manualUnusable)
        return StartNodeChoice{*manual, StartNodeReason::manual, false};
    if (lastWorking && usable(*lastWorking))
        return StartNodeChoice{*lastWorking, StartNodeReason::lastWorking, manualUnusable};
    for (const QString& node : nodes)
        if (usable(node))
            return StartNodeChoice{node, StartNodeReason::priority, manualUnusable};
    const QStringList chain = candidateChain(lastWorking, manual, nodes);
    // Last resort: avoided no longer counts, only blocked. The manual node heads this chain and
    // may itself be chosen, so the flag for passing it over stays false.
    for (const QString& node : chain)
        if (!blocked(node))
            return StartNodeChoice{node, StartNodeReason::allUnreachable, false};
    // The chain cannot be empty here, because nodes is not.
    return StartNodeChoice{chain.first(), StartNodeReason::allUnreachable, false};
}

QCoro::Task<void> NodeReachabilityProbe::run(Scheduler& scheduler, std::function<bool()> decided,
                                             QStringList targets,
                                             std::function<void(const QString& node, bool ok)> onResult,
                                             Probe probe) {
    if (targets.isEmpty() || decided())
        co_return;
    auto state = std::make_shared<ProbeRun>();
    state->decided = std::move(decided);
    state->onResult = std::move(onResult);
    state->probe = std::move(probe);
    // If every probe uses its full 1000 ms, waves start at 0, 1000 and 2000 ms, and the cap at
    // 2500 ms cuts off the third.
    const auto timer = scheduler.singleShot(kOverallCap, [state] {
        // stop goes first: setting finished may resume run at once, and results must be shut off
        // before it returns.
        state->stop.set();
        state->finished.set();
    });
    auto waves = runWaves(state, std::move(targets));
    (void)waves; // detached: a late wave ends on its own and its results are dropped
    co_await state->finished.wait();
    scheduler.cancel(timer);
    state->stop.set();
}

} // namespace tavrin
