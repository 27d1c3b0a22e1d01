#pragma once

// A bound on a start: when the application's first frame is not drawn within the limit, the host says
// where the start stands and ends with 1, so that a start never hangs without a window (and never keeps
// the single-instance claim from the next start).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tavrin::host {

class StartWatchdog {
public:
    explicit StartWatchdog(std::chrono::milliseconds limit);
    ~StartWatchdog();
    StartWatchdog(const StartWatchdog&) = delete;
    StartWatchdog& operator=(const StartWatchdog&) = delete;

    // What the start does now, named in the message when the limit passes (a literal).
    void phase(const char* name);
    // The first frame is drawn: the bound is lifted.
    void disarm();

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    const char* _phase = "start";
    bool _disarmed = false;
    std::thread _thread;
};

} // namespace tavrin::host
