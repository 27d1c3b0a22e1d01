#include "start_watchdog.h"

#include <cstdio>
#include <string>
#include <unistd.h>

namespace tavrin::host {

namespace {

// Where the kernel holds the thread (its wait channel, "poll_schedule_timeout" and the like), or "?".
std::string waitChannel(pid_t thread) {
    std::string channel;
    if (std::FILE* file = std::fopen(("/proc/self/task/" + std::to_string(thread) + "/wchan").c_str(), "r")) {
        char text[128] = {};
        channel.assign(text, std::fread(text, 1, sizeof text - 1, file));
        std::fclose(file);
    }
    return channel.empty() ? "?" : channel;
}

} // namespace

StartWatchdog::StartWatchdog(std::chrono::milliseconds limit)
    : _thread([this, limit, starter = gettid()] {
          std::unique_lock lock(_mutex);
          if (_changed.wait_for(lock, limit, [this] { return _disarmed; }))
              return;
          std::fprintf(stderr,
                       "tavrin_vpn: no window %g s after the start (at: %s; the main thread waits in %s); "
                       "giving up\n",
                       std::chrono::duration<double>(limit).count(), _phase, waitChannel(starter).c_str());
          std::fflush(stderr);
          // Whatever the start waits on may hold a lock that an orderly exit would wait for too.
          _exit(1);
      }) {}

StartWatchdog::~StartWatchdog() {
    disarm();
    _thread.join();
}

void StartWatchdog::phase(const char* name) {
    std::lock_guard lock(_mutex);
    _phase = name;
}

void StartWatchdog::disarm() {
    {
        std::lock_guard lock(_mutex);
        _disarmed = true;
    }
    _changed.notify_all();
}

} // namespace tavrin::host
