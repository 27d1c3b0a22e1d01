// Share-link validation: any text as protocol hint and link. Only the two model failures may escape
// the validator; anything else (a crash, a sanitizer report, another exception) is a finding.

#include "base/errors.h"
#include "models/endpoint_reading.h"
#include "models/vpn_endpoint.h"

#include <QString>

#include <cstddef>
#include <cstdint>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first line, when there is one, is the protocol text; the rest is the link.
    const QString input = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const qsizetype newline = input.indexOf(QLatin1Char('\n'));
    std::optional<QString> protocol;
    QString link = input;
    if (newline >= 0) {
        protocol = input.left(newline);
        link = input.mid(newline + 1);
    }
    try {
        const QString normalized = endpoint_reading::normalizeProtocol(protocol, link);
        endpoint_reading::validateActiveTransport(normalized, link);
    } catch (const FormatError&) {
    } catch (const UnsupportedTransportException&) {
    }
    // These never raise.
    const QString host = endpoint_reading::parseServerIp(link);
    if (host.isEmpty())
        __builtin_trap();
    (void)endpoint_reading::ipLiteralOrNull(link);
    const VpnEndpoint endpoint = VpnEndpoint::primaryHysteria2(link);
    (void)endpoint.toJson();
    (void)endpoint.flag();
    return 0;
}
