// Share links come from the provider's manifest: any text must give an outbound or one of the two
// documented refusals, never a crash.

#include "base/errors.h"
#include "runtime/windows_sing_box_config_builder.h"

#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString link = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    try {
        const tavrin::Json out = tavrin::WindowsSingBoxConfigBuilder().buildOutbound(link);
        if (out.at("tag") != "proxy")
            __builtin_trap();
        (void)tavrin::json::dump(out);
    } catch (const tavrin::ArgumentError&) {
    } catch (const tavrin::FormatError&) {
    }
    return 0;
}
