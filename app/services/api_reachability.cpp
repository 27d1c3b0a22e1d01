/*
 * Tells a blocked or failed API host from a missing Internet connection by opening TCP
 * connections. The check resolves and connects to the API host while anchor hosts are tried in
 * parallel, and the anchors' result matters only if the API attempt gives a definite no. Each
 * attempt ends through a completion that a socket signal or a timer may trigger, and the anchor
 * attempts share one counter that decides when all have failed.
 */
#include "services/api_reachability.h"

#include "base/completion.h"
#include "config/build_config.h"

#include <QHostInfo>
#include <QPointer>
#include <QTcpSocket>

#include <memory>

namespace tavrin {

QString toString(ApiReachability verdict) {
    switch (verdict) {
    case ApiReachability::reachable:
        return QStringLiteral("reachable");
    case ApiReachability::serverUnreachable:
        return QStringLiteral("serverUnreachable");
    case ApiReachability::noInternet:
        return QStringLiteral("noInternet");
    // There is no default label, so a compiler can warn when a new verdict is not handled.
    case ApiReachability::unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QCoro::Task<bool> tcpConnect(Scheduler& scheduler, QString host, int port, Millis limit) {
    auto* socket = new QTcpSocket();
    Completion<bool> done;
    // Handlers are attached before connecting starts, so an early result cannot be missed.
    // Refusal, a failed name lookup and the time limit all report the same false.
    QObject::connect(socket, &QTcpSocket::connected, socket, [done] { done.complete(true); });
    QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [done] { done.complete(false); });
    const auto timer = scheduler.singleShot(limit, [done] { done.complete(false); });
    // A literal address connects directly; anything else is left to the socket's own name lookup,
    // which then counts against the limit.
    const QHostAddress address(host);
    if (address.isNull())
        socket->connectToHost(host, quint16(port));
    else
        socket->connectToHost(address, quint16(port));
    auto wait = done.wait();
    const bool ok = co_await wait;
    scheduler.cancel(timer);
    // Disconnected first, so that closing the socket cannot report into an attempt already
    // decided.
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater(); // may still be inside its own signal
    co_return ok;
}

int ApiReachabilityProbe::defaultPort() {
    return int(config::kApiProbePort);
}

QStringList ApiReachabilityProbe::defaultInternetAnchors() {
    QStringList anchors;
    for (const auto host : config::kDomesticAnchorHosts)
        anchors << QString::fromUtf8(host.data(), qsizetype(host.size()));
    return anchors;
}

ApiReachabilityProbe::Resolver ApiReachabilityProbe::systemResolver() {
    return [](QString host) -> QCoro::Task<Resolution> {
        // A blank host keeps the default outcome, otherFailure, which check() turns into unknown
        // rather than into a claim about the network.
        if (host.trimmed().isEmpty())
            co_return Resolution{};
        Completion<QHostInfo> found;
        // Lives in the coroutine's frame and ties the callback to it: if the frame goes, the
        // lookup no longer calls back.
        QObject context;
        QHostInfo::lookupHost(host, &context, [found](const QHostInfo& info) { found.complete(info); });
        auto wait = found.wait();
        const QHostInfo info = co_await wait;
        if (info.error() != QHostInfo::NoError)
            co_return Resolution{Resolution::Outcome::socketFailure, {}};
        co_return Resolution{Resolution::Outcome::resolved, info.addresses()};
    };
}

ApiReachabilityProbe::ApiReachabilityProbe(QString apiHost, Scheduler& scheduler, int port,
                                           QStringList internetAnchors, Resolver resolver,
                                           Millis connectLimit)
    : _apiHost(std::move(apiHost)), _scheduler(&scheduler), _port(port), _anchors(std::move(internetAnchors)),
      _resolver(std::move(resolver)), _connectLimit(connectLimit) {}

// Because both sides start together, a failing API connection and failing anchors overlap, taking
// about one connect limit instead of two. API no with an anchor answering gives serverUnreachable;
// API no with every anchor failing gives noInternet.
QCoro::Task<ApiReachability> ApiReachabilityProbe::check() {
    // Started first and not awaited unless the API check says no; a task left unawaited runs on.
    QCoro::Task<bool> anchors = anyAnchorReachable();
    Answer api = Answer::undecided;
    try {
        api = co_await apiReachable();
    } catch (...) {
        // A resolver that throws says nothing about the network, so it counts as undecided.
        api = Answer::undecided;
    }
    if (api == Answer::undecided)
        co_return ApiReachability::unknown;
    if (api == Answer::yes)
        co_return ApiReachability::reachable;
    const bool anchorAnswered = co_await std::move(anchors);
    co_return anchorAnswered ? ApiReachability::serverUnreachable : ApiReachability::noInternet;
}

QCoro::Task<ApiReachabilityProbe::Answer> ApiReachabilityProbe::apiReachable() {
    const Resolution resolution = co_await _resolver(_apiHost);
    switch (resolution.outcome) {
    case Resolution::Outcome::otherFailure:
        co_return Answer::undecided;
    case Resolution::Outcome::socketFailure:
        co_return Answer::no;
    case Resolution::Outcome::resolved:
        break;
    }
    // A name that resolves to no address is a definite no, like a failed lookup.
    if (resolution.addresses.isEmpty())
        co_return Answer::no;
    // Only the first address is tried. It is passed as a literal, so the name is not looked up
    // again.
    const bool connected =
        co_await tcpConnect(*_scheduler, resolution.addresses.first().toString(), _port, _connectLimit);
    co_return connected ? Answer::yes : Answer::no;
}

QCoro::Task<bool> ApiReachabilityProbe::anyAnchorReachable() {
    // With no attempts nothing would ever complete the race, and the wait below would not end.
    if (_anchors.isEmpty())
        co_return false;
    struct Race {
        Completion<bool> result;
        int pending = 0;
    };
    auto race = std::make_shared<Race>();
    // Set to the full count before any attempt starts; counting up inside the loop could let an
    // early failure reach zero while anchors remain.
    race->pending = int(_anchors.size());
    for (const QString& anchor : _anchors) {
        // Each attempt reports into the race; results after the first success are ignored.
        [](std::shared_ptr<Race> race, QCoro::Task<bool> attempt) -> QCoro::Task<void> {
            // Attempt and race arrive as parameters, not captures, because the coroutine frame
            // keeps parameters while the temporary lambda object is gone after the statement.
            const bool ok = co_await std::move(attempt);
            // A success does not lower the count. With three anchors, one success and two failures
            // leave it at 1, so false is reported only when all three fail.
            if (ok)
                race->result.complete(true);
            else if (--race->pending == 0)
                race->result.complete(false);
        }(race, tcpConnect(*_scheduler, anchor, _port, _connectLimit));
    }
    // Nothing of the probe is read from here on, which matters because check() may return without
    // awaiting this task.
    auto wait = race->result.wait();
    co_return co_await wait;
}

} // namespace tavrin
