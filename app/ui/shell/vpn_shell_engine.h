/*
 * Adapts a VpnProvider to the ShellEngine interface while holding no connection state itself.
 * State getters ask the provider again on every call, so nothing here can go stale or need
 * refreshing. State, latency and server address are unpacked from the provider's status(); the
 * other calls map one to one. Asynchronous calls hand back the provider's own task, so its result
 * goes straight to the caller. Only the two consume methods change a value on the way: they turn
 * an empty string into an absent one.
 */
#pragma once

// The real connection engine as the shell and the screens see it: every call forwarded to one
// VpnProvider, and its `changed` passed on. Not final: a test may script one call over a real engine.

#include "engine/vpn_provider.h"
#include "ui/shell/shell_engine.h"

namespace tavrin {

class VpnShellEngine : public ShellEngine {
    Q_OBJECT

public:
    // provider outlives this object.
    explicit VpnShellEngine(VpnProvider& provider, QObject* parent = nullptr);

    // Gives mutable access even through a const engine, because constness does not reach through a
    // reference member.
    VpnProvider& provider() const { return _provider; }

    // Each call takes its own status() reading, so state(), latencyMs() and serverAddress() called
    // in turn can describe different moments if the provider changes in between.
    VpnState state() const override { return _provider.status().state(); }
    std::optional<QString> messageKey() const override { return _provider.messageKey(); }
    bool isAuthenticated() const override { return _provider.isAuthenticated(); }
    int sessionEpoch() const override { return _provider.sessionEpoch(); }
    bool isTunnelActiveForQuit() const override { return _provider.isTunnelActiveForQuit(); }

    // This and the other task methods are plain functions, not coroutines: the provider is called
    // at once and no suspension point is added here.
    QCoro::Task<bool> tryCachedAutoLogin() override { return _provider.tryCachedAutoLogin(); }
    QCoro::Task<bool> tryAutoLogin() override { return _provider.tryAutoLogin(); }
    QCoro::Task<void> connect() override { return _provider.connect(); }
    QCoro::Task<void> connectAtStart() override { return _provider.connectAtStart(); }
    QCoro::Task<void> disconnect() override { return _provider.disconnect(); }
    QCoro::Task<ExitPreparation> prepareForExit() override { return _provider.prepareForExit(); }

    bool isLoading() const override { return _provider.isLoading(); }
    // The code is taken by value and moved on, so the provider's call does not depend on the
    // caller's string staying alive.
    QCoro::Task<bool> login(QString code) override { return _provider.login(std::move(code)); }
    QCoro::Task<bool> loginAnonymously() override { return _provider.loginAnonymously(); }
    void clearError() override { _provider.clearError(); }
    // An empty reason means there is none: "" becomes nullopt, while "expired" comes back as an
    // optional holding "expired".
    std::optional<QString> consumeSessionEndedReason() override {
        // Asked once and kept, because the call may use the reason up; the test and the return
        // must see the same text.
        const QString reason = _provider.consumeSessionEndedReason();
        return reason.isEmpty() ? std::nullopt : std::optional<QString>(reason);
    }
    void setSelectedProtocol(const QString& key) override { _provider.setSelectedProtocol(key); }
    void reapplyIfConnected() override { _provider.reapplyIfConnected(); }
    void logout() override { _provider.logout(); }
    QCoro::Task<bool> selectServer(QString node) override { return _provider.selectServer(std::move(node)); }
    QString diagnosticStateSummary() const override { return _provider.diagnosticStateSummary(); }

    std::optional<int> latencyMs() const override { return _provider.status().latencyMs(); }
    std::optional<QString> serverAddress() const override { return _provider.status().serverAddress(); }
    std::optional<User> user() const override { return _provider.user(); }
    std::optional<int> deviceCount() const override { return _provider.deviceCount(); }
    std::optional<QString> consumeConnectNotice() override {
        // Held in a local for the same reason as in consumeSessionEndedReason().
        const QString notice = _provider.consumeConnectNotice();
        return notice.isEmpty() ? std::nullopt : std::optional<QString>(notice);
    }

    QList<ServerCatalogEntry> serverCatalog() const override { return _provider.serverCatalog(); }
    std::optional<VpnEndpoint> activeEndpoint() const override { return _provider.activeEndpoint(); }
    std::optional<VpnEndpoint> tryingEndpoint() const override { return _provider.tryingEndpoint(); }
    std::optional<VpnEndpoint> selectedEndpoint() const override { return _provider.selectedEndpoint(); }
    std::optional<VpnEndpoint> displayEndpointForUi() const override {
        return _provider.displayEndpointForUi();
    }
    bool isNodeUnreachable(const QString& node) const override { return _provider.isNodeUnreachable(node); }
    // An unset reachable is passed on as unset, which keeps it distinct from false.
    QCoro::Task<void> recordNodePing(QString node, std::optional<bool> reachable) override {
        return _provider.recordNodePing(std::move(node), reachable);
    }
    QCoro::Task<std::optional<NodeHandshakeResult>> measureNodeHandshake(QString node) override {
        return _provider.measureNodeHandshake(std::move(node));
    }

    // Has three outcomes, absent, false and true; testing only whether the optional is set would
    // take false for true.
    QCoro::Task<std::optional<bool>> hasRecoveryCode() override { return _provider.hasRecoveryCode(); }
    QCoro::Task<std::optional<QString>> issueRecoveryCode() override { return _provider.issueRecoveryCode(); }
    QCoro::Task<BotLinkTokenResult> requestBotLinkToken() override { return _provider.requestBotLinkToken(); }
    QCoro::Task<bool> claimLinkedAccount() override { return _provider.claimLinkedAccount(); }
    QCoro::Task<QList<Device>> fetchDevices() override { return _provider.fetchDevices(); }
    QCoro::Task<bool> revokeDevice(QString deviceId) override {
        return _provider.revokeDevice(std::move(deviceId));
    }

private:
    // Not owned: destroying this object leaves the provider running.
    VpnProvider& _provider;
};

} // namespace tavrin
