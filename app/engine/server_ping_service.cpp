/*
 * Times TCP handshakes and keeps the fastest. measure binds clock and scheduler into a connector
 * and passes it to measureWith, which awaits the connects in turn, while connectOnce times a
 * single one; probePortFor supplies a port to aim at.
 */
#include "engine/server_ping_service.h"

#include "base/uri.h"
#include "runtime/vpn_runtime_records.h"

#include <algorithm>

namespace tavrin {

QCoro::Task<std::optional<int>> ServerPingService::measure(QString host, int port, Millis timeout,
                                                           int attempts, Clock& clock, Scheduler& scheduler) {
    // Captures plain pointers, so the clock and scheduler must outlive the whole series.
    Connector connector = [c = &clock, s = &scheduler](QString h, int p, Millis limit) {
        return connectOnce(std::move(h), p, limit, *c, *s);
    };
    co_return co_await measureWith(std::move(connector), std::move(host), port, timeout, attempts);
}

QCoro::Task<std::optional<int>> ServerPingService::measureWith(Connector connectOnce, QString host, int port,
                                                               Millis timeout, int attempts) {
    std::optional<int> best;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const std::optional<int> ms = co_await connectOnce(host, port, timeout);
        // Results of 40, none and 35 ms give 35. If the first connect fails, the remaining
        // attempts are not made, which spares a dead node's caller several timeouts.
        if (ms)
            best = best ? std::min(*best, *ms) : *ms;
        else if (!best)
            break; // a node that fails its first connect gets no result
    }
    co_return best;
}

QCoro::Task<std::optional<int>> ServerPingService::connectOnce(QString host, int port, Millis limit,
                                                               Clock& clock, Scheduler& scheduler) {
    // Checked before the narrowing to quint16, which would turn 65537 into port 1.
    if (port <= 0 || port > 65535)
        co_return std::nullopt;
    const Millis started = clock.monotonic();
    const bool connected =
        co_await directTcpHandshake(std::move(host), limit, scheduler, clock, quint16(port));
    if (!connected)
        co_return std::nullopt;
    co_return int((clock.monotonic() - started).count());
}

int ServerPingService::probePortFor(const QString& link, const QString& protocol) {
    const QString kind = protocol.toLower();
    // A substring match in lower case, so "Hysteria2" is caught as well.
    if (kind.contains(QLatin1String("hysteria")) || kind.contains(QLatin1String("hy2")))
        return 443;
    const std::optional<ShareUri> uri = ShareUri::parse(link.trimmed());
    if (uri && uri->port && *uri->port != 0)
        return *uri->port;
    return 443;
}

} // namespace tavrin
