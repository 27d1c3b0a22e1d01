#pragma once

// The one tunnel core the service runs, guarded by one lock. The platform layer supplies the file and
// process work; the order of the steps and what happens on failure live here.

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

class CoreController {
public:
    explicit CoreController(CoreHost& host) : _host(host) {}
    ~CoreController() { stop(); }

    // Ends a running core, then writes the document and starts a new core. False when no core runs.
    bool start(const std::string& document);
    // True while the core runs; a core found ended is forgotten and its file removed.
    bool status();
    // Ends the core when one runs.
    void stop();

private:
    void endLocked();

    CoreHost& _host;
    std::mutex _lock;
    std::unique_ptr<CoreProcess> _process;
};

} // namespace tavrin::service
