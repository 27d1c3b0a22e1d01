#pragma once

// The real connection engine as the shell sees it: every call forwarded to one VpnProvider, and its
// `changed` passed on.

#include "engine/vpn_provider.h"
#include "ui/shell/shell_engine.h"

namespace tavrin {

class VpnShellEngine final : public ShellEngine {
    Q_OBJECT

public:
    // provider outlives this object.
    explicit VpnShellEngine(VpnProvider& provider, QObject* parent = nullptr);

    VpnProvider& provider() const { return _provider; }

    VpnState state() const override { return _provider.status().state(); }
    std::optional<QString> messageKey() const override { return _provider.messageKey(); }
    bool isAuthenticated() const override { return _provider.isAuthenticated(); }
    int sessionEpoch() const override { return _provider.sessionEpoch(); }
    bool isTunnelActiveForQuit() const override { return _provider.isTunnelActiveForQuit(); }

    QCoro::Task<bool> tryCachedAutoLogin() override { return _provider.tryCachedAutoLogin(); }
    QCoro::Task<bool> tryAutoLogin() override { return _provider.tryAutoLogin(); }
    QCoro::Task<void> connect() override { return _provider.connect(); }
    QCoro::Task<void> disconnect() override { return _provider.disconnect(); }
    QCoro::Task<ExitPreparation> prepareForExit() override { return _provider.prepareForExit(); }

    bool isLoading() const override { return _provider.isLoading(); }
    QCoro::Task<bool> login(QString code) override { return _provider.login(std::move(code)); }
    QCoro::Task<bool> loginAnonymously() override { return _provider.loginAnonymously(); }
    void clearError() override { _provider.clearError(); }
    std::optional<QString> consumeSessionEndedReason() override {
        const QString reason = _provider.consumeSessionEndedReason();
        return reason.isEmpty() ? std::nullopt : std::optional<QString>(reason);
    }
    void setSelectedProtocol(const QString& key) override { _provider.setSelectedProtocol(key); }
    void reapplyIfConnected() override { _provider.reapplyIfConnected(); }
    void logout() override { _provider.logout(); }
    QCoro::Task<bool> selectServer(QString node) override { return _provider.selectServer(std::move(node)); }
    QString diagnosticStateSummary() const override { return _provider.diagnosticStateSummary(); }

private:
    VpnProvider& _provider;
};

} // namespace tavrin
