#pragma once

// What the engine knows about its nodes on the network the computer is on: recent reachability marks
// from probes and connections, and one circuit breaker per node that takes a node whose every path
// failed out of automatic rotation for a while. Beside it, a gate that damps quick manual re-taps.
//
// Nodes are server addresses as text. Everything is per network: entries of another network stay but
// are not looked at, and while no network is known nothing is recorded and every node reads unknown.
// In memory only; single-threaded (the engine's event loop).

#include "base/clock.h"
#include "models/server_catalog.h"

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <random>

namespace tavrin {

enum class NodeReachability { unknown, reachable, unreachable };
enum class NodeBreakerState { closed, open, halfOpen };
enum class NodeBreakerHalfOpenBy { probe, manual };
enum class NodeBreakerOutcome { opened, reopened, skipped, none };
enum class StartNodeReason { manual, manualFresh, lastWorking, priority, allUnreachable };

// The word log lines use for a start-node reason.
QString logName(StartNodeReason reason);

class NodeReachabilityBook {
public:
    // A short node label for log lines.
    using NodeLabel = std::function<QString(const QString& node)>;
    using Log = std::function<void(const QString& text)>;
    // A jitter draw, uniform over [0, upTo].
    using Draw = std::function<std::int64_t(std::int64_t upTo)>;

    // Marks older than this (or from the future) stop counting.
    static constexpr Millis kMarkLifetime = std::chrono::minutes(30);
    static constexpr Millis kPauseStep = std::chrono::seconds(40);
    static constexpr Millis kPauseCap = std::chrono::seconds(300);

    // Without draw, the jitter comes from a generator seeded from the system's random source.
    explicit NodeReachabilityBook(const Clock& clock = systemClock(), Draw draw = {});

    // Default label "n?"; without a log sink nothing is logged.
    void setNodeLabel(NodeLabel label);
    void setLog(Log log);

    const QString& networkKey() const { return _networkKey; }
    const std::optional<QString>& manualFreshNode() const { return _manualFreshNode; }

    // Moving between two different known networks forgets the fresh manual pick.
    void setNetwork(const QString& key);

    void recordProbe(const QString& node, bool ok);
    // A reachable mark, and the node's breaker goes away.
    void recordConnected(const QString& node);
    // Every path of node failed in this episode; nodes is the engine's node list by priority, cause
    // the comma-joined failure causes, tcpOnly whether the node offers only plain TCP transports.
    NodeBreakerOutcome recordConnectFailed(const QString& node, const QString& cause,
                                           const QStringList& nodes, bool tcpOnly);
    // A manual tap: clears an unreachable mark and lets the next attempt on the node act as the
    // breaker's probe (the breaker is never closed here). Whether anything changed.
    bool forgetUnreachable(const QString& node);

    void markManualFresh(const QString& node);
    void clearManualFresh(const QString& node);
    bool isManualFresh(const QString& node) const;

    // Lookups of a breaker first let an expired open breaker move on, which may log.
    NodeReachability stateOf(const QString& node);
    bool isUnreachable(const QString& node);
    // The probe mark alone, breakers aside.
    bool isPingUnreachable(const QString& node) const;
    NodeBreakerState breakerStateOf(const QString& node);
    bool isBreakerOpen(const QString& node);
    // Who lets the half-open breaker through; none unless half-open.
    std::optional<NodeBreakerHalfOpenBy> breakerHalfOpenBy(const QString& node);
    int openBreakerCount(const QStringList& nodes);
    // More than half of nodes have an open breaker: callers then ignore breakers altogether.
    bool breakerPanic(const QStringList& nodes);

    // 40 s per step, at most 300 s.
    static Millis breakerPause(int step);

    // The engine's node label: "-" for no node, "n<ordinal>/<location>" of the node's catalogue entry,
    // "n?" for a node not in the catalogue.
    static QString catalogLabel(const QList<ServerCatalogEntry>& catalog, const std::optional<QString>& node);
    // The engine's node sink: a "node" event in the diagnostic log and a TAVRIN_NODE console line.
    static void logToDiagnostics(const QString& text);

private:
    struct Mark {
        NodeReachability state;
        std::int64_t at; // wall time, ms since the epoch
    };
    struct Breaker {
        NodeBreakerState state = NodeBreakerState::closed;
        int step = 0;
        Millis until{0}; // monotonic, so a wall clock set back cannot hold a node out for longer
        NodeBreakerHalfOpenBy halfOpenBy = NodeBreakerHalfOpenBy::probe;
        bool tcpOnly = false;
    };

    bool recording(const QString& node) const { return !_networkKey.isEmpty() && !node.isEmpty(); }
    QString key(const QString& node) const { return _networkKey + QLatin1Char('|') + node; }
    const Mark* liveMark(const QString& node) const;
    Breaker* liveBreaker(const QString& node);
    void open(Breaker& breaker, int step);
    void logReopen(const QString& node, const Breaker& breaker);
    qint64 secondsUntil(const Breaker& breaker) const;
    QString label(const QString& node) const;
    void write(const QString& text) const;

    const Clock& _clock;
    Draw _draw;
    std::mt19937_64 _random;
    NodeLabel _nodeLabel;
    Log _log;
    QString _networkKey;
    QHash<QString, Mark> _marks;
    QHash<QString, Breaker> _breakers;
    std::optional<QString> _manualFreshNode;
};

// Remembers when each node was last started by hand, to tell a quick re-tap from a new one.
class ManualNodeAttemptGate {
public:
    static constexpr Millis kMinimumGap = std::chrono::seconds(20);

    explicit ManualNodeAttemptGate(const Clock& clock = systemClock()) : _clock(clock) {}

    void record(const QString& node);
    // Recorded less than 20 s ago; a recorded time ahead of the clock (set back) is not too soon.
    bool tooSoon(const QString& node) const;

private:
    const Clock& _clock;
    QHash<QString, std::int64_t> _startedAt; // wall time, ms since the epoch
};

} // namespace tavrin
