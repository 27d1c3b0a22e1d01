// Profile reading: any bytes as a configuration answer. Only the two model failures may escape the
// reader; the getters and the cache form must work on whatever it accepts.

#include "base/errors.h"
#include "base/json.h"
#include "models/vpn_profile.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

using namespace tavrin;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const Json answer = json::parse(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
        (void)VpnProfile::debugActiveProfileJson(answer);
        const VpnProfile profile = VpnProfile::fromJson(answer);
        if (profile.endpoints().isEmpty())
            __builtin_trap();
        (void)profile.signature();
        (void)profile.enabledEndpoints();
        (void)profile.primaryEndpoint().flag();
        (void)json::dump(profile.toJson());
    } catch (const FormatError&) {
    } catch (const UnsupportedTransportException&) {
    }
    return 0;
}
