// The core service reads its command lines from any local program, with the service's rights: whatever
// arrives, each complete line gets exactly one of the protocol's replies and a core starts only for a
// document that the check accepted.

#include "config_check.h"
#include "core_controller.h"
#include "protocol.h"
#include "service_pipe/service_pipe.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

using namespace tavrin::service;

namespace {

class InertProcess final : public CoreProcess {
public:
    bool running() override { return true; }
    void terminate() override {}
};

class InertHost final : public CoreHost {
public:
    bool writeConfig(const std::string& document) override {
        if (!acceptableCoreConfig(document))
            __builtin_trap(); // only checked documents reach the core
        return true;
    }
    void removeConfig() override {}
    std::unique_ptr<CoreProcess> launch() override { return std::make_unique<InertProcess>(); }
};

// Time moves only as the handler waits on it, so a started core's wait takes no real time.
class InstantClock final : public ServiceClock {
public:
    TimePoint now() override { return _now; }
    void sleepFor(std::chrono::milliseconds duration) override { _now += duration; }

private:
    TimePoint _now;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tavrin::pipe;
    static const std::set<std::string> replies = {
        std::string(kPong),         std::string(kRunning),           std::string(kStopped),
        std::string(kOk),           std::string(kErrUnknown),        std::string(kErrBadBase64),
        std::string(kErrBadConfig), std::string(kErrCoreStartFailed)};
    InertHost host;
    InstantClock clock;
    CoreController core(host, clock);
    CommandHandler handler(core, acceptableCoreConfig);
    LineBuffer buffer(1 << 16);
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // Two reads, split where the first byte says, so lines also arrive in pieces.
    const std::size_t split = size ? std::size_t(data[0]) % (size + 1) : 0;
    for (const auto chunk : {input.substr(0, split), input.substr(split)}) {
        for (const auto& line : buffer.feed(chunk)) {
            if (line.empty() || line.find('\n') != std::string::npos || line.back() == '\r')
                __builtin_trap();
            if (!replies.count(handler.handle(line)))
                __builtin_trap();
        }
    }
    return 0;
}
