#pragma once

// The core on POSIX: the configuration file in a folder only the service can write, the core started
// from the very file whose digest was checked, in its own process group, dying with the service.

#include "core_controller.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tavrin::service {

struct PosixCoreSettings {
    std::string coreDir;    // holds the core executable; the core's working directory
    std::string stateDir;   // private folder for the configuration file
    std::string coreDigest; // SHA-256 of the core executable, lower-case hex; empty refuses every start
    std::chrono::milliseconds launchDelay{0}; // before each launch
};

// Runs one job at a time on its own thread, which lives as long as the object.
class JobThread {
public:
    JobThread();
    ~JobThread();
    JobThread(const JobThread&) = delete;
    JobThread& operator=(const JobThread&) = delete;
    // Runs job on the thread and waits for it.
    void run(const std::function<void()>& job);

private:
    std::mutex _lock;
    std::condition_variable _changed;
    const std::function<void()>* _job = nullptr;
    bool _done = false;
    bool _quit = false;
    std::thread _thread;
};

// The core program in coreDir.
std::string corePath(const std::string& coreDir);

class PosixCoreHost final : public CoreHost {
public:
    explicit PosixCoreHost(PosixCoreSettings settings) : _settings(std::move(settings)) {}

    bool writeConfig(const std::string& document) override;
    void removeConfig() override;
    std::unique_ptr<CoreProcess> launch() override;

    std::string configPath() const;
    std::string corePath() const;

private:
    std::unique_ptr<CoreProcess> launchHere();

    PosixCoreSettings _settings;
    // The core dies with the thread that forked it (PR_SET_PDEATHSIG follows the thread, not the
    // process), so every core is forked on this one, whichever connection asked for it.
    JobThread _launcher;
};

// Creates dir with mode when missing; true when it is then a real folder owned by this user that nobody
// else may write to (and, with privateOnly, nobody else may enter).
bool ensureOwnedFolder(const std::string& dir, unsigned mode, bool privateOnly);

// Writes every byte, retrying short writes; false on failure.
bool writeAll(int fd, std::string_view data, bool socket);

// SHA-256 of what fd reads from its start, as lower-case hex; empty on a read failure.
std::string sha256Hex(int fd);

} // namespace tavrin::service
