#pragma once

// The service's time. The rules timed on it (how long a new core must last) run in tests on a clock the
// test moves; the platform layers' own waits (reads, writes, a core's stop) are bounds, not rules.

#include <chrono>

namespace tavrin::service {

class ServiceClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    virtual ~ServiceClock() = default;
    virtual TimePoint now() = 0;
    virtual void sleepFor(std::chrono::milliseconds duration) = 0;
};

// The steady clock and a real sleep of the calling thread.
ServiceClock& steadyServiceClock();

} // namespace tavrin::service
