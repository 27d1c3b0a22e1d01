/*
 * Implements ServiceClock with the standard library's monotonic clock and thread sleep.
 */
#include "service_clock.h"

#include <thread>

namespace tavrin::service {

namespace {

class SteadyServiceClock final : public ServiceClock {
public:
    TimePoint now() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

} // namespace

ServiceClock& steadyServiceClock() {
    // Built on the first call, once even if threads race.
    static SteadyServiceClock clock;
    return clock;
}

} // namespace tavrin::service
