#pragma once

// The one tunnel core the service runs, guarded by one lock. The platform layer supplies the file and
// process work; the order of the steps and what happens on failure live here.

#include "names.h"
#include "service_clock.h"

#include <chrono>

#include <memory>
#include <mutex>
#include <string>

namespace tavrin::service {

class CoreProcess {
public:
    virtual ~CoreProcess() = default;
    // False once the process has ended (it is then reaped).
    virtual bool running() = 0;
    // Ends the process and waits for it a bounded time.
    virtual void terminate() = 0;
};

class CoreHost {
public:
    virtual ~CoreHost() = default;
    // Writes the configuration file in the service's private folder, replacing an older one.
    virtual bool writeConfig(const std::string& document) = 0;
    // Deletes the configuration file; a missing file is fine.
    virtual void removeConfig() = 0;
    // Checks the core executable's digest and starts it on the configuration file; null on failure.
    virtual std::unique_ptr<CoreProcess> launch() = 0;
};

// What a START did to the core.
struct CoreStart {
    bool ended = false;   // a core that was running has been ended
    bool started = false; // a new core runs, and ran through the settle time after its launch
};

class CoreController {
public:
    // settle: how long a new core must run before START counts it as started (kCoreSettle, longer in
    // tests that must see a core end within it on a loaded machine).
    explicit CoreController(CoreHost& host, ServiceClock& clock = steadyServiceClock(),
                            std::chrono::milliseconds settle = kCoreSettle)
        : _host(host), _clock(clock), _settle(settle) {}
    ~CoreController() { stop(); }

    // Ends a running core, then writes the document and starts a new core, which must still run once
    // the settle time has passed since its launch (measured on the service's clock).
    CoreStart start(const std::string& document);
    // True while the core runs; a core found ended is forgotten and its file removed.
    bool status();
    // Ends the core when one runs; true when one was running.
    bool stop();

private:
    bool endLocked();
    // Whether the new core still runs once the settle time has passed; it is looked at every
    // kCoreSettlePoll.
    bool settles(CoreProcess& process);

    CoreHost& _host;
    ServiceClock& _clock;
    const std::chrono::milliseconds _settle;
    std::mutex _lock;
    std::unique_ptr<CoreProcess> _process;
};

} // namespace tavrin::service
