#pragma once

// A scriptable tunnel runtime for engine tests in virtual time: every call answers from a script
// after its scripted delay on the test's scheduler, and every call the engine makes is recorded. Starts,
// stops and resets run one after another in the order they were called, on the real runtime's serial
// chain: a start called while a stop runs begins once that stop has ended, and a stop (or the exit)
// cuts short a start that runs or waits, which then yields false.

#include "base/clock.h"
#include "runtime/runtime_sequencer.h"
#include "runtime/vpn_runtime_backend.h"

#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <deque>
#include <optional>

namespace tavrin::testing {

class FakeRuntimeBackend final : public VpnRuntimeBackend {
public:
    // When the "connected" word of a successful start is sent, against the start's completion.
    enum class ConnectedWord { beforeReturn, afterReturn, never };

    struct Start {
        bool result = true;
        Millis delay{0};
        bool throws = false;
        ConnectedWord connectedWord = ConnectedWord::beforeReturn;
        // What snapshot() tells after a failed start.
        std::optional<VpnStartFailure> failure = VpnStartFailure::startFailed;
    };
    // One probe answer for a node: nothing (no result), true or false, after delay; a delay beyond the
    // caller's limit gives no result at the limit.
    struct Probe {
        std::optional<bool> ok;
        Millis delay{0};
        bool throws = false;
    };
    struct StartCall {
        QString link;
        std::optional<VpnStartBudget> budget;
        Millis at{0};
    };
    struct ExitPolicy {
        QStringList healthExitIps;
        QStringList nodeAddresses;
    };

    explicit FakeRuntimeBackend(Scheduler& scheduler, const Clock& clock);

    // --- Script ---
    std::deque<Start> starts; // taken one per start; then defaultStart
    Start defaultStart;
    // isRunning answers in turn; then whether the last start succeeded and no stop followed.
    std::deque<bool> isRunningAnswers;
    bool isRunningThrows = false;
    std::deque<PublicIpCheckResult> exitAnswers; // then exitByNode, then defaultExit
    // By the node of the last start's link: how that node's tunnel answers.
    QHash<QString, PublicIpCheckResult> exitByNode;
    PublicIpCheckResult defaultExit = PublicIpCheckResult::address(QStringLiteral("203.0.113.1"));
    Millis exitDelay{300};
    QHash<QString, Probe> probes; // by node; then defaultProbe
    Probe defaultProbe;
    QHash<QString, std::optional<NodeHandshakeResult>> handshakes;
    std::optional<int> delayAnswer;
    QMap<QString, qint64> stats;
    Millis stopDelay{0};
    bool stopResult = true;
    bool stopThrows = false;

    // --- Records ---
    QList<StartCall> startCalls;
    QList<ExitPolicy> exitPolicies;
    QList<std::pair<bool, bool>> availability; // (hysteria2, vless)
    QStringList probedNodes;
    int stopCalls = 0;
    int resetCalls = 0;
    int exitPreparations = 0;

    // Sends a status word as the runtime would.
    void sendWord(const QString& word) { _stream.send(word); }
    bool running() const { return _running; }

    QCoro::Task<bool> startVpn(QString link, std::optional<VpnStartBudget> budget) override;
    QCoro::Task<bool> stopVpn() override;
    QCoro::Task<bool> reset() override;
    QCoro::Task<bool> isRunning() override;
    QCoro::Task<std::optional<int>> measureDelay(Millis limit) override;
    QCoro::Task<QMap<QString, qint64>> getStats() override;
    QCoro::Task<PublicIpCheckResult> checkPublicIp() override;
    void updateProfileAvailability(bool hasHysteria2, bool hasVless) override;
    VpnRuntimeSnapshot snapshot() const override;
    void updateExitPolicy(const QStringList& healthExitIps, const QStringList& nodeAddresses) override;
    QCoro::Task<std::optional<bool>> probeNodeTcp(QString nodeAddress, Millis limit) override;
    QCoro::Task<std::optional<NodeHandshakeResult>> measureNodeHandshake(QString nodeAddress) override;
    QCoro::Task<ExitPreparation> prepareForExit() override;
    RuntimeStatusStream& statusStream() override { return _stream; }

private:
    QCoro::Task<bool> _start(Start script, OneShotEvent cancel);
    QCoro::Task<bool> _stop();
    QCoro::Task<bool> _reset();

    Scheduler& _scheduler;
    const Clock& _clock;
    RuntimeStatusStream _stream;
    RuntimeSequencer _chain;
    bool _running = false;
    VpnRuntimeSnapshot _snapshot;
};

} // namespace tavrin::testing
