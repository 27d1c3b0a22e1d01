#pragma once

// Which node a connect starts on, and the short TCP probe of the candidate nodes in small waves that
// runs before the start when the choice is not obvious. Static operations over predicates, no state.

#include "base/clock.h"
#include "engine/node_reachability_book.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace tavrin {

struct StartNodeChoice {
    QString nodeIp;
    StartNodeReason reason = StartNodeReason::priority;
    // A manual node exists but was passed over as unusable.
    bool manualUnreachable = false;

    bool operator==(const StartNodeChoice&) const = default;
};

class NodeSelection {
public:
    NodeSelection() = delete;
    using NodePredicate = std::function<bool(const QString& node)>;

    // The manual node, the last working node and every node by priority, each once and only when it is
    // among nodes.
    static QStringList candidateChain(const std::optional<QString>& lastWorking,
                                      const std::optional<QString>& manual, const QStringList& nodes);

    // A fresh manual pick as it is; else a usable manual node, the usable last working node, the first
    // usable node by priority; else the first node of the candidate chain that no breaker blocks (the
    // chain's first when all are blocked). Usable: neither blocked nor avoided. None without nodes.
    static std::optional<StartNodeChoice>
    chooseStartNode(const NodePredicate& blocked, const NodePredicate& avoided,
                    const std::optional<QString>& lastWorking, bool manualFresh,
                    const std::optional<QString>& manual, const QStringList& nodes);
};

class NodeReachabilityProbe {
public:
    NodeReachabilityProbe() = delete;

    static constexpr Millis kOverallCap{2500};
    static constexpr Millis kPerNodeLimit{1000};
    static constexpr int kWaveSize = 2;

    // A TCP reachability answer for node within limit; absent (or a throw) is no result.
    using Probe = std::function<QCoro::Task<std::optional<bool>>(QString node, Millis limit)>;

    // Probes targets in waves of two, in order, each node within a second, until decided holds (asked
    // before every wave) or 2.5 s have passed; results after that are dropped. onResult is never called
    // once run has returned.
    static QCoro::Task<void> run(Scheduler& scheduler, std::function<bool()> decided, QStringList targets,
                                 std::function<void(const QString& node, bool ok)> onResult, Probe probe);
};

} // namespace tavrin
