#pragma once

// What the application shell, its screens and their view models need of the connection engine: the
// one face through which QML and the view models reach it. The engine (VpnProvider) serves it through
// a thin adapter (VpnShellEngine); tests script a fake. Every getter is read afresh on each `changed`
// signal: the engine emits `changed` whenever any of them may have moved ("the engine notifies").
//
// Contract for an implementation:
// - state(): the published VpnStatus's state; messageKey(): the engine's message key (a translation key,
//   absent when there is none); latencyMs(), serverAddress(): the published status's latency and
//   server address.
// - isAuthenticated(): a user is signed in; sessionEpoch(): raised each time the server ends the
//   session. A change of either is followed by `changed`. user(): the signed-in account, absent while
//   signed out; deviceCount(): the account's devices, absent while unknown.
// - tryCachedAutoLogin(): the offline start from the saved session; tryAutoLogin(): the online restore.
//   Both yield whether a user is signed in afterwards and never fail (a failure yields false).
// - connect()/disconnect(): the engine's operations; they may be started without waiting and must not
//   fail (the engine turns failures into its state and message key). connectAtStart(): the automatic
//   connect at start, which waits for the start's profile load where a press would not.
//   consumeConnectNotice() yields the notice key of the last connect once.
// - isTunnelActiveForQuit(): true in connecting, connected and recovering.
// - prepareForExit(): the engine's exit preparation; always completes with a record.
// - isLoading(): a sign-in or account request runs. login(code)/loginAnonymously(): the engine's
//   sign-ins; they yield success and leave a failure's message key in messageKey(). clearError() drops
//   that key and notifies; consumeSessionEndedReason() yields the session-ended message key once.
// - setSelectedProtocol(key): the engine takes a new transport choice; reapplyIfConnected(): a live
//   tunnel takes the stored settings (the engine coalesces rapid calls); logout(): stops the tunnel
//   and clears the session, without waiting.
// - serverCatalog(): one entry per server address of the profile; activeEndpoint(), tryingEndpoint(),
//   selectedEndpoint(), displayEndpointForUi(): the confirmed tunnel's, the running attempt's, the next
//   connect's and the home screen's endpoint, each absent when there is none.
// - selectServer(node): the engine's manual pick of a server address (switching a live tunnel to it);
//   yields whether the pick took effect and never fails. isNodeUnreachable(node): the node reads
//   unreachable in the engine's book; recordNodePing(node, reachable) enters a measurement there
//   (absent: not measured); measureNodeHandshake(node): a handshake through the running core, absent
//   when none is configured.
// - The account's requests: hasRecoveryCode() (absent when unknown), issueRecoveryCode() (absent when
//   none was issued), requestBotLinkToken() (a token or the key of why there is none),
//   claimLinkedAccount(), fetchDevices() (fails when the request fails), revokeDevice(id).
// - diagnosticStateSummary(): the engine's state snapshot for a diagnostics report.

#include "engine/account_errors.h"
#include "models/device.h"
#include "models/server_catalog.h"
#include "models/user.h"
#include "models/vpn_endpoint.h"
#include "models/vpn_status.h"
#include "runtime/vpn_runtime_records.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tavrin {

class ShellEngine : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("the application's engine")
    // The VpnState index (disconnected 0 ... error 5) and its name.
    Q_PROPERTY(int state READ stateIndex NOTIFY changed)
    Q_PROPERTY(QString stateName READ stateName NOTIFY changed)
    // Empty when there is no message key.
    Q_PROPERTY(QString messageKey READ messageKeyText NOTIFY changed)
    Q_PROPERTY(bool authenticated READ isAuthenticated NOTIFY changed)
    Q_PROPERTY(int sessionEpoch READ sessionEpoch NOTIFY changed)
    Q_PROPERTY(bool loading READ isLoading NOTIFY changed)

public:
    using QObject::QObject;

    virtual VpnState state() const = 0;
    virtual std::optional<QString> messageKey() const = 0;
    virtual bool isAuthenticated() const = 0;
    virtual int sessionEpoch() const = 0;
    virtual bool isTunnelActiveForQuit() const = 0;

    virtual QCoro::Task<bool> tryCachedAutoLogin() = 0;
    virtual QCoro::Task<bool> tryAutoLogin() = 0;
    virtual QCoro::Task<void> connect() = 0;
    virtual QCoro::Task<void> connectAtStart() = 0;
    virtual QCoro::Task<void> disconnect() = 0;
    virtual QCoro::Task<ExitPreparation> prepareForExit() = 0;

    virtual bool isLoading() const = 0;
    virtual QCoro::Task<bool> login(QString code) = 0;
    virtual QCoro::Task<bool> loginAnonymously() = 0;
    virtual void clearError() = 0;
    virtual std::optional<QString> consumeSessionEndedReason() = 0;
    virtual void setSelectedProtocol(const QString& key) = 0;
    virtual void reapplyIfConnected() = 0;
    virtual void logout() = 0;
    virtual QCoro::Task<bool> selectServer(QString node) = 0;
    virtual QString diagnosticStateSummary() const = 0;

    virtual std::optional<int> latencyMs() const = 0;
    virtual std::optional<QString> serverAddress() const = 0;
    virtual std::optional<User> user() const = 0;
    virtual std::optional<int> deviceCount() const = 0;
    virtual std::optional<QString> consumeConnectNotice() = 0;

    virtual QList<ServerCatalogEntry> serverCatalog() const = 0;
    virtual std::optional<VpnEndpoint> activeEndpoint() const = 0;
    virtual std::optional<VpnEndpoint> tryingEndpoint() const = 0;
    virtual std::optional<VpnEndpoint> selectedEndpoint() const = 0;
    virtual std::optional<VpnEndpoint> displayEndpointForUi() const = 0;
    virtual bool isNodeUnreachable(const QString& node) const = 0;
    virtual QCoro::Task<void> recordNodePing(QString node, std::optional<bool> reachable) = 0;
    virtual QCoro::Task<std::optional<NodeHandshakeResult>> measureNodeHandshake(QString node) = 0;

    virtual QCoro::Task<std::optional<bool>> hasRecoveryCode() = 0;
    virtual QCoro::Task<std::optional<QString>> issueRecoveryCode() = 0;
    virtual QCoro::Task<BotLinkTokenResult> requestBotLinkToken() = 0;
    virtual QCoro::Task<bool> claimLinkedAccount() = 0;
    virtual QCoro::Task<QList<Device>> fetchDevices() = 0;
    virtual QCoro::Task<bool> revokeDevice(QString deviceId) = 0;

    int stateIndex() const { return static_cast<int>(state()); }
    QString stateName() const { return vpnStateName(state()); }
    QString messageKeyText() const { return messageKey().value_or(QString()); }

    // For QML: start the operation without waiting; a failure that escapes is logged.
    Q_INVOKABLE void requestConnect();
    Q_INVOKABLE void requestDisconnect();
    void requestConnectAtStart();

signals:
    void changed();
};

} // namespace tavrin
