#pragma once

// Whether the network lets through only a whitelist of domestic sites: TCP connects to a few domestic
// sites are compared with connects to the provider's built-in node addresses. Enough domestic sites
// and no node answering means a whitelist-only network.

#include "base/clock.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include <functional>

namespace tavrin {

struct WhitelistAnchor {
    QString host; // a name or an IPv4 address
    int port = 443;

    // "host:port"
    QString toString() const;
    bool operator==(const WhitelistAnchor&) const = default;
};

enum class WhitelistNetworkState { open, whitelist, offline, unknown };

// "open", "whitelist", "offline", "unknown"
QString whitelistNetworkStateName(WhitelistNetworkState state);
// "WhitelistNetworkState.<name>"
QString toString(WhitelistNetworkState state);

struct WhitelistDetectionResult {
    WhitelistNetworkState state = WhitelistNetworkState::unknown;
    int whiteOk = 0;
    int whiteTotal = 0;
    int controlOk = 0;
    int controlTotal = 0;

    // "WhitelistDetectionResult(state: WhitelistNetworkState.<name>, white: 2/4, control: 0/3)"
    QString toString() const;
    bool operator==(const WhitelistDetectionResult&) const = default;
};

class WhitelistModeDetector {
public:
    // Whether a TCP connection to host:port is accepted within limit. A failure counts as no answer.
    using Probe = std::function<QCoro::Task<bool>(QString host, int port, Millis limit)>;

    static constexpr int kAnchorPort = 443;
    static constexpr Millis kTimeout{2000};
    static constexpr double kWhitelistRatio = 0.5;

    // The build's anchors, the 2-second limit, the 0.5 ratio and the TCP handshake probe.
    explicit WhitelistModeDetector(Clock& clock = systemClock(), Scheduler& scheduler = systemScheduler());
    WhitelistModeDetector(Scheduler& scheduler, const Clock& clock, Probe probe,
                          QList<WhitelistAnchor> whiteAnchors = defaultWhiteAnchors(),
                          QList<WhitelistAnchor> controlAnchors = defaultControlAnchors(),
                          Millis timeout = kTimeout, double whitelistRatio = kWhitelistRatio);

    // The domestic anchor sites of the build, on port 443.
    static QList<WhitelistAnchor> defaultWhiteAnchors();
    // The built-in node addresses of the build, on port 443, in their order.
    static QList<WhitelistAnchor> defaultControlAnchors();
    // A single timed connect through ServerPingService.
    static QCoro::Task<bool> tcpHandshakeProbe(QString host, int port, Millis limit, Clock& clock,
                                               Scheduler& scheduler);

    const QList<WhitelistAnchor>& whiteAnchors() const { return _whiteAnchors; }
    const QList<WhitelistAnchor>& controlAnchors() const { return _controlAnchors; }
    Millis timeout() const { return _timeout; }
    double whitelistRatio() const { return _whitelistRatio; }

    // Probes all white anchors at once, then all control anchors at once, each bounded by the timeout
    // even when the probe itself is not, so a detection ends within two timeouts (time the thread was
    // held past one does not count: the bound is a WatchedLimit). Never fails. The detection works on a
    // copy: the detector may go away while it runs (the scheduler and clock may not).
    QCoro::Task<WhitelistDetectionResult> detect() const;

private:
    static QCoro::Task<WhitelistDetectionResult> runDetection(WhitelistModeDetector detector);
    QCoro::Task<QList<bool>> probeAll(const QList<WhitelistAnchor>& anchors) const;
    WhitelistNetworkState classify(int controlOk, int whiteOk, double ratio) const;

    Scheduler* _scheduler;
    const Clock* _clock;
    Probe _probe;
    QList<WhitelistAnchor> _whiteAnchors;
    QList<WhitelistAnchor> _controlAnchors;
    Millis _timeout;
    double _whitelistRatio;
};

} // namespace tavrin
