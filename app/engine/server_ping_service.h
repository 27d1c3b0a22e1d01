#pragma once

// Server latency as the time of a bare TCP connect: the servers screen, the engine's latency fallback
// and the whitelist probe all measure with it. Nothing is sent; the socket is dropped once connected.

#include "base/clock.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>

namespace tavrin {

class ServerPingService {
public:
    ServerPingService() = delete;

    static constexpr Millis kDefaultTimeout{2000};
    static constexpr int kDefaultAttempts = 4;

    // One timed connect: whole milliseconds to the accepted connection, absent on any failure.
    using Connector = std::function<QCoro::Task<std::optional<int>>(QString host, int port, Millis limit)>;

    // The fastest of up to attempts connects made one after another, each within timeout. A first
    // connect that fails ends the measurement with no result; a later failure is skipped. Never fails.
    static QCoro::Task<std::optional<int>> measure(QString host, int port, Millis timeout = kDefaultTimeout,
                                                   int attempts = kDefaultAttempts,
                                                   Clock& clock = systemClock(),
                                                   Scheduler& scheduler = systemScheduler());
    // The same series over a given connector.
    static QCoro::Task<std::optional<int>> measureWith(Connector connectOnce, QString host, int port,
                                                       Millis timeout, int attempts);

    // One TCP connect to host (an address or a name) within limit, timed on clock; absent when it is
    // refused, runs out of time, or the host or port is unusable.
    static QCoro::Task<std::optional<int>> connectOnce(QString host, int port, Millis limit, Clock& clock,
                                                       Scheduler& scheduler);

    // The port to ping for a share link: 443 for the UDP transports (nothing listens on their TCP
    // port), else the link's own port when it names one, else 443.
    static int probePortFor(const QString& link, const QString& protocol);
};

} // namespace tavrin
