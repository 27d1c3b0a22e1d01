#pragma once

// What the application shell and its screens need of the connection engine, as one QObject that QML
// binds to. The engine (VpnProvider) serves it, either by deriving from it or through a thin adapter;
// tests drive the shell with a scripted fake. Every getter is read afresh on each `changed` signal: the
// engine emits `changed` whenever any of them may have moved ("the engine notifies").
//
// Contract for an implementation:
// - state(): the published VpnStatus's state; messageKey(): the engine's message key (a translation key,
//   absent when there is none).
// - isAuthenticated(): a user is signed in; sessionEpoch(): raised each time the server ends the
//   session. A change of either is followed by `changed`.
// - tryCachedAutoLogin(): the offline start from the saved session; tryAutoLogin(): the online restore.
//   Both yield whether a user is signed in afterwards and never fail (a failure yields false).
// - connect()/disconnect(): the engine's operations; they may be started without waiting and must not
//   fail (the engine turns failures into its state and message key).
// - isTunnelActiveForQuit(): true in connecting, connected and recovering.
// - prepareForExit(): the engine's exit preparation; always completes with a record.
// - isLoading(): a sign-in or account request runs. login(code)/loginAnonymously(): the engine's
//   sign-ins; they yield success and leave a failure's message key in messageKey(). clearError() drops
//   that key and notifies; consumeSessionEndedReason() yields the session-ended message key once.
// - setSelectedProtocol(key): the engine takes a new transport choice; reapplyIfConnected(): a live
//   tunnel takes the stored settings (the engine coalesces rapid calls); logout(): stops the tunnel
//   and clears the session, without waiting.
// - selectServer(node): the engine's manual pick of a server address (switching a live tunnel to it);
//   yields whether the pick took effect and never fails.
// - diagnosticStateSummary(): the engine's state snapshot for a diagnostics report.

#include "models/vpn_status.h"
#include "runtime/vpn_runtime_records.h"

#include <QCoro/QCoroTask>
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

    int stateIndex() const { return static_cast<int>(state()); }
    QString stateName() const { return vpnStateName(state()); }
    QString messageKeyText() const { return messageKey().value_or(QString()); }

    // For QML: start the operation without waiting; a failure that escapes is logged.
    Q_INVOKABLE void requestConnect();
    Q_INVOKABLE void requestDisconnect();

signals:
    void changed();
};

} // namespace tavrin
