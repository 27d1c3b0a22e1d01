/*
 * Keeps two tables keyed by network and node: marks aged by the wall clock, and breakers timed by
 * the monotonic clock. Recorded probes and connects write to them. Queries go through liveMark,
 * which ignores stale marks, and liveBreaker, which advances an overdue breaker at the moment it
 * is asked about, so no timer runs here. A failed connect opens a breaker, the end of its pause
 * makes it half-open, and from there a further failure reopens it one step longer while a success
 * erases it. stateOf merges the two tables.
 */
#include "engine/node_reachability_book.h"

#include "services/diagnostic_log.h"

#include <QDebug>
#include <QRandomGenerator>

#include <algorithm>

namespace tavrin {

namespace {

std::int64_t wallMs(const Clock& clock) {
    return clock.now().toMSecsSinceEpoch();
}

} // namespace

QString logName(StartNodeReason reason) {
    switch (reason) {
    case StartNodeReason::manual:
        return QStringLiteral("manual");
    case StartNodeReason::manualFresh:
        return QStringLiteral("manual_fresh");
    case StartNodeReason::lastWorking:
        return QStringLiteral("lastWorking");
    case StartNodeReason::priority:
        return QStringLiteral("priority");
    case StartNodeReason::allUnreachable:
        return QStringLiteral("allUnreachable");
    }
    // Reached only by a value outside the enumerators. With no default in the switch, a compiler
    // can warn when a new reason has no word here.
    return QString();
}

// The clock is held by reference and must outlive the book. The generator is seeded even when a
// draw is given, but open then takes its jitter from the draw alone.
NodeReachabilityBook::NodeReachabilityBook(const Clock& clock, Draw draw)
    : _clock(clock), _draw(std::move(draw)), _random(QRandomGenerator::system()->generate64()) {}

void NodeReachabilityBook::setNodeLabel(NodeLabel label) {
    _nodeLabel = std::move(label);
}

void NodeReachabilityBook::setLog(Log log) {
    _log = std::move(log);
}

void NodeReachabilityBook::setNetwork(const QString& key) {
    // An empty key on either side is not a move, so losing the network and returning to the same
    // one keeps the pick. Marks and breakers need no clearing, because their keys carry the
    // network and match again once it is back.
    if (!_networkKey.isEmpty() && !key.isEmpty() && key != _networkKey)
        _manualFreshNode.reset();
    _networkKey = key;
}

void NodeReachabilityBook::recordProbe(const QString& node, bool ok) {
    if (!recording(node))
        return;
    // The newest result replaces the older mark. A good probe does not touch the breaker, so a
    // node whose breaker is open still reads unreachable through stateOf.
    _marks.insert(key(node),
                  Mark{ok ? NodeReachability::reachable : NodeReachability::unreachable, wallMs(_clock)});
}

void NodeReachabilityBook::recordConnected(const QString& node) {
    if (!recording(node))
        return;
    _marks.insert(key(node), Mark{NodeReachability::reachable, wallMs(_clock)});
    // Removal is not a lookup: an expired breaker is not moved on first, so no stray reopen line.
    const auto found = _breakers.constFind(key(node));
    if (found == _breakers.constEnd())
        return;
    // Read before the erase, which invalidates found.
    const bool manual = found->halfOpenBy == NodeBreakerHalfOpenBy::manual;
    _breakers.erase(found);
    write(QStringLiteral("breaker=closed node=%1 after=%2")
              .arg(label(node), manual ? QStringLiteral("manual") : QStringLiteral("probe")));
}

// Opens a first breaker, or reopens a half-open one at the next step. The cap comes first and
// applies to both; when it refuses, a half-open breaker stays half-open.
NodeBreakerOutcome NodeReachabilityBook::recordConnectFailed(const QString& node, const QString& cause,
                                                             const QStringList& nodes, bool tcpOnly) {
    if (!recording(node))
        return NodeBreakerOutcome::none;
    // Never take out more than half of the nodes.
    if (2 * qsizetype(openBreakerCount(nodes) + 1) > nodes.size()) {
        write(QStringLiteral("breaker=skipped node=%1 reason=ejection_cap").arg(label(node)));
        return NodeBreakerOutcome::skipped;
    }
    // The pointer leads into the hash and is used up before the insert below, which could move the
    // entries.
    if (Breaker* breaker = liveBreaker(node); breaker && breaker->state != NodeBreakerState::closed) {
        // A failure during the pause neither lengthens it nor raises the step.
        if (breaker->state == NodeBreakerState::open)
            return NodeBreakerOutcome::none;
        // The half-open trial failed: step 1 becomes 2, and the full pause grows from 40 s to 80
        // s.
        open(*breaker, breaker->step + 1);
        logReopen(node, *breaker);
        return NodeBreakerOutcome::reopened;
    }
    Breaker fresh;
    // Set once per breaker; reopening keeps this value and ignores the tcpOnly of later calls.
    fresh.tcpOnly = tcpOnly;
    open(fresh, 1);
    _breakers.insert(key(node), fresh);
    write(QStringLiteral("breaker=open node=%1 step=1 until=+%2s cause=%3")
              .arg(label(node), QString::number(secondsUntil(fresh)), cause));
    return NodeBreakerOutcome::opened;
}

bool NodeReachabilityBook::forgetUnreachable(const QString& node) {
    if (!recording(node))
        return false;
    bool changed = false;
    // Only an unreachable mark is dropped; a reachable one is still good news and stays.
    if (const Mark* mark = liveMark(node); mark && mark->state == NodeReachability::unreachable) {
        _marks.remove(key(node));
        changed = true;
    }
    Breaker* breaker = liveBreaker(node);
    if (!breaker || breaker->state == NodeBreakerState::closed)
        return changed;
    // Cuts the pause short but keeps the step, so if the manual attempt fails too, the breaker
    // reopens at the next step instead of starting over at 1.
    if (breaker->state == NodeBreakerState::open) {
        breaker->state = NodeBreakerState::halfOpen;
        changed = true;
    }
    // Also relabels a breaker whose pause had already run out; that alone does not count as a
    // change.
    breaker->halfOpenBy = NodeBreakerHalfOpenBy::manual;
    return changed;
}

void NodeReachabilityBook::markManualFresh(const QString& node) {
    if (!node.isEmpty())
        _manualFreshNode = node;
}

// Clears only a matching pick, so a late call for an earlier node cannot wipe a newer one.
void NodeReachabilityBook::clearManualFresh(const QString& node) {
    if (_manualFreshNode == node)
        _manualFreshNode.reset();
}

bool NodeReachabilityBook::isManualFresh(const QString& node) const {
    return !node.isEmpty() && _manualFreshNode == node;
}

// An open breaker outweighs even a fresh reachable mark. Once half-open it no longer hides the
// node: the mark decides, and without one the node reads unknown.
NodeReachability NodeReachabilityBook::stateOf(const QString& node) {
    if (isBreakerOpen(node))
        return NodeReachability::unreachable;
    const Mark* mark = liveMark(node);
    return mark ? mark->state : NodeReachability::unknown;
}

bool NodeReachabilityBook::isUnreachable(const QString& node) {
    return stateOf(node) == NodeReachability::unreachable;
}

bool NodeReachabilityBook::isPingUnreachable(const QString& node) const {
    const Mark* mark = liveMark(node);
    return mark && mark->state == NodeReachability::unreachable;
}

// Closed is the absence of an entry: breakers are stored already open and erased on success.
NodeBreakerState NodeReachabilityBook::breakerStateOf(const QString& node) {
    const Breaker* breaker = liveBreaker(node);
    return breaker ? breaker->state : NodeBreakerState::closed;
}

bool NodeReachabilityBook::isBreakerOpen(const QString& node) {
    return breakerStateOf(node) == NodeBreakerState::open;
}

std::optional<NodeBreakerHalfOpenBy> NodeReachabilityBook::breakerHalfOpenBy(const QString& node) {
    const Breaker* breaker = liveBreaker(node);
    if (!breaker || breaker->state != NodeBreakerState::halfOpen)
        return std::nullopt;
    return breaker->halfOpenBy;
}

int NodeReachabilityBook::openBreakerCount(const QStringList& nodes) {
    return int(
        std::count_if(nodes.cbegin(), nodes.cend(), [this](const QString& n) { return isBreakerOpen(n); }));
}

// Exactly half is not panic: of 4 nodes, 2 open give 4 > 4, false, and 3 open give 6 > 4, true.
// The cap in recordConnectFailed holds for the list passed there, so a list that has since lost
// nodes can still get here.
bool NodeReachabilityBook::breakerPanic(const QStringList& nodes) {
    return !nodes.isEmpty() && 2 * qsizetype(openBreakerCount(nodes)) > nodes.size();
}

// Steps 1, 2 and 7 give 40, 80 and 280 s; step 8 would be 320 s and is cut to 300. A step below 1
// counts as 1.
Millis NodeReachabilityBook::breakerPause(int step) {
    return std::min(kPauseStep * std::max(step, 1), kPauseCap);
}

QString NodeReachabilityBook::catalogLabel(const QList<ServerCatalogEntry>& catalog,
                                           const std::optional<QString>& node) {
    if (!node)
        return QStringLiteral("-");
    for (const ServerCatalogEntry& entry : catalog) {
        if (entry.serverIp() == *node)
            return QStringLiteral("n%1/%2").arg(QString::number(entry.ordinal()), entry.location());
    }
    return QStringLiteral("n?");
}

void NodeReachabilityBook::logToDiagnostics(const QString& text) {
    DiagnosticLog::event(QStringLiteral("node"), text);
    qDebug().noquote() << QStringLiteral("TAVRIN_NODE ") + text;
}

const NodeReachabilityBook::Mark* NodeReachabilityBook::liveMark(const QString& node) const {
    if (!recording(node))
        return nullptr;
    const auto found = _marks.constFind(key(node));
    if (found == _marks.constEnd())
        return nullptr;
    // A negative age means the clock was set back since the mark was made. A mark exactly 30
    // minutes old still counts. Stale marks stay in the table until overwritten or removed, which
    // lets this lookup be const.
    const std::int64_t age = wallMs(_clock) - found->at;
    return age >= 0 && age <= kMarkLifetime.count() ? &*found : nullptr;
}

NodeReachabilityBook::Breaker* NodeReachabilityBook::liveBreaker(const QString& node) {
    if (!recording(node))
        return nullptr;
    const auto found = _breakers.find(key(node));
    if (found == _breakers.end())
        return nullptr;
    Breaker& breaker = *found;
    // An overdue breaker either becomes half-open, which ends the loop, or gets a new deadline in
    // the future.
    while (breaker.state == NodeBreakerState::open && _clock.monotonic() >= breaker.until) {
        // A node with only plain TCP paths sits out a second pause before it is probed.
        if (breaker.tcpOnly && breaker.step < 2) {
            // The second pause is counted from this lookup, not from the end of the first, so a
            // node nobody asked about for an hour still waits it out in full.
            open(breaker, breaker.step + 1);
            logReopen(node, breaker);
        } else {
            breaker.state = NodeBreakerState::halfOpen;
            breaker.halfOpenBy = NodeBreakerHalfOpenBy::probe;
        }
    }
    return &breaker;
}

// Draws the pause between half and all of breakerPause, so nodes that failed together tend to come
// back at different times: step 1 lasts 20 to 40 s, a capped step 150 to 300 s. The clamp holds a
// supplied draw to that range. Logging is left to the callers.
void NodeReachabilityBook::open(Breaker& breaker, int step) {
    const std::int64_t half = breakerPause(step).count() / 2;
    std::int64_t jitter = 0;
    if (_draw)
        jitter = std::clamp<std::int64_t>(_draw(half), 0, half);
    else
        jitter = std::uniform_int_distribution<std::int64_t>(0, half)(_random);
    breaker.state = NodeBreakerState::open;
    breaker.step = step;
    breaker.until = _clock.monotonic() + Millis(half + jitter);
}

void NodeReachabilityBook::logReopen(const QString& node, const Breaker& breaker) {
    write(QStringLiteral("breaker=reopen node=%1 step=%2 until=+%3s")
              .arg(label(node), QString::number(breaker.step), QString::number(secondsUntil(breaker))));
}

qint64 NodeReachabilityBook::secondsUntil(const Breaker& breaker) const {
    const std::int64_t remaining = (breaker.until - _clock.monotonic()).count();
    // Rounds to the nearest second: 20499 ms gives 20 and 20500 ms gives 21. An overdue breaker
    // gives 0.
    return remaining > 0 ? (remaining + 500) / 1000 : 0;
}

QString NodeReachabilityBook::label(const QString& node) const {
    return _nodeLabel ? _nodeLabel(node) : QStringLiteral("n?");
}

void NodeReachabilityBook::write(const QString& text) const {
    if (_log)
        _log(text);
}

void ManualNodeAttemptGate::record(const QString& node) {
    // Each new start replaces the old time and restarts the gap. tooSoon records nothing itself,
    // so the caller has to record every attempt it lets through.
    if (!node.isEmpty())
        _startedAt.insert(node, wallMs(_clock));
}

bool ManualNodeAttemptGate::tooSoon(const QString& node) const {
    const auto found = _startedAt.constFind(node);
    if (found == _startedAt.constEnd())
        return false;
    const std::int64_t since = wallMs(_clock) - *found;
    // At 19999 ms a tap is still too soon; at 20000 ms it is not.
    return since >= 0 && since < kMinimumGap.count();
}

} // namespace tavrin
