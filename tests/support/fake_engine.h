/*
 * Answers the engine interface from plain public fields that a test sets, and emits changed() so
 * that observing code reads them again. Shell operations append their name and argument to calls,
 * account requests append theirs to requests, and the answer follows through a coroutine that may
 * first wait on a gate. Both restores run through restore() and both sign-ins through signIn(),
 * which share the authenticated flag. Connecting or choosing a server moves no state by itself:
 * the test does that with set() or the fields.
 */
#pragma once

// A scripted connection engine for the shell's and the view models' tests: fields set directly,
// restores that answer at once or when a test releases them, scripts for the account's and the nodes'
// requests, and a record of every call.

#include "base/one_shot_event.h"
#include "ui/shell/shell_engine.h"

#include <QStringList>

#include <functional>
#include <optional>
#include <utility>

namespace tavrin::testing {

class FakeShellEngine : public ShellEngine {
    Q_OBJECT

public:
    VpnState vpnState = VpnState::disconnected;
    std::optional<QString> message;
    bool authenticated = false;
    // Of the methods here only endSession() advances it; logout() and setAuthenticated(false) drop
    // the sign-in and leave the epoch as it was.
    int epoch = 0;

    // What the restores yield; a restore with a gate waits for it to be set.
    bool cachedLoginResult = false;
    bool onlineLoginResult = false;
    // Empty means no wait. The event must be in place before the restore is called, because the
    // gate is copied at the call; one added later holds nothing back.
    std::optional<OneShotEvent> cachedLoginGate;
    std::optional<OneShotEvent> onlineLoginGate;
    // Whether a successful restore signs the user in.
    bool restoreSignsIn = true;
    // Held until set: the exit preparation.
    std::optional<OneShotEvent> prepareGate;

    // Sign-in: what login/loginAnonymously yield, the message key a failure leaves, a gate that holds
    // the answer, the loading flag and the session-ended reason.
    bool loginResult = true;
    // Written to message after a failed sign-in even when unset, so a failure without a key clears
    // an older message.
    std::optional<QString> loginFailureKey;
    std::optional<OneShotEvent> loginGate;
    // signIn() never touches this, so a test that needs the loading state during a held sign-in
    // sets it by hand and announces it with touch().
    bool loading = false;
    std::optional<QString> sessionEndedReason;
    // What selectServer yields.
    bool selectServerResult = true;
    QString stateSummary = QStringLiteral("state: fake");

    // The published state the screens read; emit changed() (or call touch()) after setting them.
    std::optional<int> latency;
    std::optional<QString> address;
    std::optional<User> account;
    std::optional<int> devices;
    std::optional<QString> connectNotice;
    QList<ServerCatalogEntry> catalog;
    std::optional<VpnEndpoint> active;
    std::optional<VpnEndpoint> trying;
    std::optional<VpnEndpoint> selected;
    std::optional<VpnEndpoint> shown;
    QStringList unreachable;

    // The requests' scripts; an unset one answers as an engine without an account or a core would.
    std::function<QCoro::Task<std::optional<bool>>()> hasRecoveryCodeScript;
    // A coroutine lambda reads its captures from the closure kept in the std::function, so a
    // script must not be replaced while a task it returned is still suspended.
    std::function<QCoro::Task<std::optional<QString>>()> issueRecoveryCodeScript;
    std::function<QCoro::Task<BotLinkTokenResult>()> botLinkTokenScript;
    std::function<QCoro::Task<bool>()> claimScript;
    std::function<QCoro::Task<QList<Device>>()> fetchDevicesScript;
    std::function<QCoro::Task<bool>(QString)> revokeDeviceScript;
    // Handshake measurements leave no entry in requests, so a test that counts them counts inside
    // this script.
    std::function<QCoro::Task<std::optional<NodeHandshakeResult>>(QString)> handshakeScript;

    // The shell's operations, and apart from them the account's requests and the node measurements.
    QStringList calls;
    QStringList requests;

    // Leaving out key clears the message, so set(VpnState::connected) also removes an earlier
    // failure's key. Both fields are written before the signal, so a listener never sees the new
    // state with the old message.
    void set(VpnState state, std::optional<QString> key = std::nullopt) {
        vpnState = state;
        message = std::move(key);
        emit changed();
    }
    void setAuthenticated(bool on) {
        authenticated = on;
        emit changed();
    }
    void touch() { emit changed(); }
    void endSession() {
        authenticated = false;
        ++epoch;
        emit changed();
    }

    VpnState state() const override { return vpnState; }
    std::optional<QString> messageKey() const override { return message; }
    bool isAuthenticated() const override { return authenticated; }
    int sessionEpoch() const override { return epoch; }
    bool isTunnelActiveForQuit() const override {
        return vpnState == VpnState::connecting || vpnState == VpnState::connected ||
               vpnState == VpnState::recovering;
    }

    // Not a coroutine itself: the call is recorded at once, and the gate and the result are copied
    // into restore()'s frame. Changing cachedLoginResult while the gate holds does not alter the
    // answer.
    QCoro::Task<bool> tryCachedAutoLogin() override {
        calls << QStringLiteral("tryCachedAutoLogin");
        return restore(cachedLoginGate, cachedLoginResult);
    }
    QCoro::Task<bool> tryAutoLogin() override {
        calls << QStringLiteral("tryAutoLogin");
        return restore(onlineLoginGate, onlineLoginResult);
    }
    // connect and disconnect hide QObject's functions of the same names, so signal wiring through
    // this type must spell out QObject::connect. Only the call is recorded; vpnState stays until
    // the test changes it.
    QCoro::Task<void> connect() override {
        calls << QStringLiteral("connect");
        co_return;
    }
    QCoro::Task<void> connectAtStart() override {
        calls << QStringLiteral("connectAtStart");
        co_return;
    }
    QCoro::Task<void> disconnect() override {
        calls << QStringLiteral("disconnect");
        co_return;
    }
    QCoro::Task<ExitPreparation> prepareForExit() override {
        calls << QStringLiteral("prepareForExit");
        if (prepareGate) {
            // Waiting on a copy kept in the coroutine's frame leaves the wait intact if the test
            // resets prepareGate meanwhile; it relies on copies of the event sharing one state.
            OneShotEvent gate = *prepareGate;
            co_await gate.wait();
        }
        co_return ExitPreparation{};
    }

    bool isLoading() const override { return loading; }
    QCoro::Task<bool> login(QString code) override {
        calls << QStringLiteral("login ") + code;
        return signIn();
    }
    QCoro::Task<bool> loginAnonymously() override {
        calls << QStringLiteral("loginAnonymously");
        return signIn();
    }
    void clearError() override {
        calls << QStringLiteral("clearError");
        message.reset();
        emit changed();
    }
    void setSelectedProtocol(const QString& key) override {
        calls << QStringLiteral("setSelectedProtocol ") + key;
    }
    void reapplyIfConnected() override { calls << QStringLiteral("reapplyIfConnected"); }
    void logout() override {
        calls << QStringLiteral("logout");
        authenticated = false;
        emit changed();
    }
    QCoro::Task<bool> selectServer(QString node) override {
        calls << QStringLiteral("selectServer ") + node;
        co_return selectServerResult;
    }
    std::optional<QString> consumeSessionEndedReason() override {
        return std::exchange(sessionEndedReason, std::nullopt);
    }
    QString diagnosticStateSummary() const override { return stateSummary; }

    std::optional<int> latencyMs() const override { return latency; }
    std::optional<QString> serverAddress() const override { return address; }
    std::optional<User> user() const override { return account; }
    std::optional<int> deviceCount() const override { return devices; }
    std::optional<QString> consumeConnectNotice() override {
        return std::exchange(connectNotice, std::nullopt);
    }

    QList<ServerCatalogEntry> serverCatalog() const override { return catalog; }
    std::optional<VpnEndpoint> activeEndpoint() const override { return active; }
    std::optional<VpnEndpoint> tryingEndpoint() const override { return trying; }
    std::optional<VpnEndpoint> selectedEndpoint() const override { return selected; }
    std::optional<VpnEndpoint> displayEndpointForUi() const override { return shown; }
    bool isNodeUnreachable(const QString& node) const override { return unreachable.contains(node); }
    QCoro::Task<void> recordNodePing(QString node, std::optional<bool> reachable) override {
        // For node n1 the entry reads "recordNodePing n1 up" for true, "recordNodePing n1 down"
        // for false and "recordNodePing n1 unmeasured" for an empty optional.
        requests << QStringLiteral("recordNodePing ") + node + QLatin1Char(' ') +
                        (reachable ? (*reachable ? QStringLiteral("up") : QStringLiteral("down"))
                                   : QStringLiteral("unmeasured"));
        co_return;
    }
    QCoro::Task<std::optional<NodeHandshakeResult>> measureNodeHandshake(QString node) override {
        if (handshakeScript)
            return handshakeScript(std::move(node));
        return none<std::optional<NodeHandshakeResult>>();
    }

    QCoro::Task<std::optional<bool>> hasRecoveryCode() override {
        requests << QStringLiteral("hasRecoveryCode");
        return hasRecoveryCodeScript ? hasRecoveryCodeScript() : none<std::optional<bool>>();
    }
    QCoro::Task<std::optional<QString>> issueRecoveryCode() override {
        requests << QStringLiteral("issueRecoveryCode");
        return issueRecoveryCodeScript ? issueRecoveryCodeScript() : none<std::optional<QString>>();
    }
    QCoro::Task<BotLinkTokenResult> requestBotLinkToken() override {
        requests << QStringLiteral("requestBotLinkToken");
        if (botLinkTokenScript)
            return botLinkTokenScript();
        return none(BotLinkTokenResult{QStringLiteral("telegram_link_token_failed"), std::nullopt});
    }
    QCoro::Task<bool> claimLinkedAccount() override {
        requests << QStringLiteral("claimLinkedAccount");
        return claimScript ? claimScript() : none(false);
    }
    QCoro::Task<QList<Device>> fetchDevices() override {
        requests << QStringLiteral("fetchDevices");
        return fetchDevicesScript ? fetchDevicesScript() : none<QList<Device>>();
    }
    QCoro::Task<bool> revokeDevice(QString deviceId) override {
        requests << QStringLiteral("revokeDevice ") + deviceId;
        return revokeDeviceScript ? revokeDeviceScript(std::move(deviceId)) : none(false);
    }

private:
    // Finishes without suspending. The default T() gives an empty optional or list, but T cannot
    // be deduced from a default argument, so those callers name the type while none(false) need
    // not.
    template <typename T> static QCoro::Task<T> none(T value = T()) { co_return value; }

    // Reads loginResult and loginFailureKey only after the gate opens, so, unlike a restore, a
    // held sign-in can have its outcome set while it waits.
    QCoro::Task<bool> signIn() {
        if (loginGate) {
            OneShotEvent held = *loginGate;
            co_await held.wait();
        }
        if (loginResult) {
            authenticated = true;
        } else {
            message = loginFailureKey;
        }
        // Emitted on success and failure alike, and before the task completes, so directly
        // connected listeners run before the awaiting caller resumes.
        emit changed();
        co_return loginResult;
    }

    QCoro::Task<bool> restore(std::optional<OneShotEvent> gate, bool result) {
        if (gate) {
            OneShotEvent held = *gate;
            co_await held.wait();
        }
        // A user who is already signed in causes no second signal. With restoreSignsIn false the
        // task still yields true while authenticated stays as it was.
        if (result && restoreSignsIn && !authenticated) {
            authenticated = true;
            emit changed();
        }
        co_return result;
    }
};

} // namespace tavrin::testing
