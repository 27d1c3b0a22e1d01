/*
 * Turns the start and exit records into key=value text and makes the direct TCP connection
 * attempt. In the attempt, the socket's two signals and a time limit all report to one Completion,
 * and the coroutine sleeps on it until one of them has answered, then takes the socket down.
 */
#include "runtime/vpn_runtime_records.h"

#include "base/completion.h"

#include <QTcpSocket>

namespace tavrin {

namespace {
QLatin1StringView boolText(bool value) {
    return value ? QLatin1StringView("true") : QLatin1StringView("false");
}
} // namespace

QString VpnStartBudget::toString() const {
    return QStringLiteral("VpnStartBudget(exit_readiness_ms=%1 first_path_in_episode=%2)")
        .arg(exitReadiness.count())
        .arg(boolText(firstPathInEpisode));
}

QString vpnStartFailureName(VpnStartFailure failure) {
    switch (failure) {
    case VpnStartFailure::startFailed:
        return QStringLiteral("startFailed");
    case VpnStartFailure::exitTimeout:
        return QStringLiteral("exitTimeout");
    }
    // Reached only by a value outside the enumeration, which is named like a general failure.
    return QStringLiteral("startFailed");
}

QString ExitPreparation::marker() const {
    QString text =
        QStringLiteral("had_proxy=%1 proxy_restored=%2 had_core=%3 core_stopped=%4")
            .arg(boolText(hadProxy), boolText(proxyRestored), boolText(hadCore), boolText(coreStopped));
    // Added only when true: a default record gives "had_proxy=false proxy_restored=false
    // had_core=false core_stopped=false" and nothing more.
    if (startupRecoveryPending)
        text += QStringLiteral(" startup_recovery_pending=true");
    return text;
}

QString ExitPreparation::toString() const {
    return QStringLiteral("ExitPreparation(") + marker() + u')';
}

QCoro::Task<bool> directTcpHandshake(QString host, Millis limit, Scheduler& scheduler, const Clock& clock,
                                     quint16 port) {
    const QString target = host.trimmed();
    // A host of blanks alone is empty after trimming and fails before a socket is made.
    if (target.isEmpty())
        co_return false;
    // The waiter may be resumed inside one of the socket's own signals, so the socket is deleted later.
    auto* socket = new QTcpSocket;
    Completion<bool> done;
    QObject::connect(socket, &QTcpSocket::connected, socket, [done] { done.complete(true); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [done] { done.complete(false); });
    // A connect that the thread saw only late, held by other work, is not one that failed.
    WatchedLimit timer(scheduler, clock, limit, [done] { done.complete(false); });
    // The handlers and the timer are in place before connecting, so an early outcome is not
    // missed.
    socket->connectToHost(target, port);
    auto wait = done.wait();
    const bool connected = co_await wait;
    // The handlers are cut before abort(), so taking the socket down cannot report to done again.
    socket->disconnect();
    socket->abort();
    socket->deleteLater();
    co_return connected;
}

} // namespace tavrin
