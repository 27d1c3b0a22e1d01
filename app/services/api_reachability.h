#pragma once

// Why the provider's API cannot be reached: a direct TCP check of the API host beside a parallel check
// of a few domestic anchor sites gives one verdict (the API is blocked or down, or there is no Internet).

#include "base/clock.h"

#include <QCoro/QCoroTask>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace tavrin {

enum class ApiReachability { reachable, serverUnreachable, noInternet, unknown };

QString toString(ApiReachability verdict);

// A TCP connection to host (a name or an address) on port within limit, closed at once: true when it
// was accepted, false on any failure or when the limit passed.
QCoro::Task<bool> tcpConnect(Scheduler& scheduler, QString host, int port, Millis limit);

class ApiReachabilityProbe {
public:
    struct Resolution {
        enum class Outcome { resolved, socketFailure, otherFailure } outcome = Outcome::otherFailure;
        QList<QHostAddress> addresses;
    };
    using Resolver = std::function<QCoro::Task<Resolution>(QString host)>;

    static constexpr Millis kConnectLimit{4000};

    // port and anchors default to the build's values; resolver to the system's name resolution.
    explicit ApiReachabilityProbe(QString apiHost, Scheduler& scheduler = systemScheduler(),
                                  int port = defaultPort(),
                                  QStringList internetAnchors = defaultInternetAnchors(),
                                  Resolver resolver = systemResolver(), Millis connectLimit = kConnectLimit);

    static int defaultPort();
    static QStringList defaultInternetAnchors();
    static Resolver systemResolver();

    const QString& apiHost() const { return _apiHost; }
    int port() const { return _port; }
    const QStringList& internetAnchors() const { return _anchors; }

    // Never fails: every error becomes a verdict.
    QCoro::Task<ApiReachability> check();

private:
    enum class Answer { yes, no, undecided };
    QCoro::Task<Answer> apiReachable();
    QCoro::Task<bool> anyAnchorReachable();

    QString _apiHost;
    Scheduler* _scheduler;
    int _port;
    QStringList _anchors;
    Resolver _resolver;
    Millis _connectLimit;
};

} // namespace tavrin
