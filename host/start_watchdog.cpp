#include "start_watchdog.h"

#include <atomic>
#include <cstdio>
#include <string>

#include <csignal>
#include <execinfo.h>
#include <pthread.h>
#include <unistd.h>

namespace tavrin::host {

namespace {

// The signal that asks the starting thread for its call chain when the limit has passed.
constexpr int kTraceSignal = SIGUSR2;
std::atomic<bool> traced{false};

// Runs on the starting thread: its frames, one a line, straight to standard error (backtrace was
// called once before, so it allocates nothing here).
void traceHere(int) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
    traced.store(true);
}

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

// The starting thread's frames, so that a start that hangs says what it waits on.
void traceStarter(pthread_t starter) {
    struct sigaction action {};
    action.sa_handler = &traceHere;
    sigemptyset(&action.sa_mask);
    if (sigaction(kTraceSignal, &action, nullptr) != 0 || pthread_kill(starter, kTraceSignal) != 0)
        return;
    for (int i = 0; i < 100 && !traced.load(); ++i)
        usleep(10'000);
}

} // namespace

StartWatchdog::StartWatchdog(std::chrono::milliseconds limit)
    : _thread([this, limit, starter = gettid(), starterHandle = pthread_self()] {
          std::unique_lock lock(_mutex);
          if (_changed.wait_for(lock, limit, [this] { return _disarmed; }))
              return;
          std::fprintf(stderr,
                       "tavrin_vpn: no window %g s after the start (at: %s; the main thread waits in %s); "
                       "giving up\n",
                       std::chrono::duration<double>(limit).count(), _phase, waitChannel(starter).c_str());
          std::fputs("tavrin_vpn: where the main thread stands:\n", stderr);
          std::fflush(stderr);
          traceStarter(starterHandle);
          // Whatever the start waits on may hold a lock that an orderly exit would wait for too.
          _exit(1);
      }) {
    // The unwinder loads on its first use; that happens here, not in the signal handler.
    void* frame[1];
    backtrace(frame, 1);
}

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
