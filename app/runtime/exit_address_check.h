#pragma once

// One exit-address check: a small HTTPS GET of a public CDN's trace endpoint, directly or through the
// tunnel core's local HTTP proxy (CONNECT), whose "ip=" line is the address the traffic leaves the
// internet from. Every phase has a limit of its own and the body a size cap: a node far away spends
// its round trips on the tunnel, the handshake and the answer, and no single limit may eat them all.

#include "base/clock.h"
#include "runtime/runtime_log_line.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace tavrin {

struct TraceEndpoint {
    QString host; // literal IPv4 address; the certificate is checked for it
    quint16 port = 443;
    QString path = QStringLiteral("/cdn-cgi/trace");
    QString proxyHost = QStringLiteral("127.0.0.1");
    quint16 proxyPort = 20808;
    Millis connectLimit{900}; // the TCP connection (to the trace host, or to the proxy)
    Millis tunnelLimit{1500}; // from the connection: the proxy's CONNECT answer and the TLS handshake
    Millis answerLimit{1500}; // from sending the request to the end of the answer's head
    Millis bodyLimit{1500};   // from the head to the end of the body
    qsizetype bodyCap = qsizetype{16} * 1024;

    // The build's trace address and local proxy port.
    static TraceEndpoint fromBuild();
};

class ExitAddressCheck {
public:
    explicit ExitAddressCheck(Scheduler& scheduler, RuntimeLogLine log = {},
                              TraceEndpoint endpoint = TraceEndpoint::fromBuild());

    // The exit address, or absent on any failure, a status other than 200 or a body without a valid ip
    // line. Failures are logged as "ext_ip_error use_proxy=<bool> err=<kind>"; it never throws.
    QCoro::Task<std::optional<QString>> checkExternalIp(bool useProxy);

    // The dotted IPv4 address of the first line that starts with "ip=", when it is four groups of one
    // to three digits. Throws nothing; body must be UTF-8 text (checked by the caller).
    static std::optional<QString> addressFromTraceBody(const QString& body);

    const TraceEndpoint& endpoint() const { return _endpoint; }

private:
    Scheduler& _scheduler;
    RuntimeLogLine _log;
    TraceEndpoint _endpoint;
};

} // namespace tavrin
