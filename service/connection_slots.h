#pragma once

// The connections a service serves at once, each on a thread of its own, at most a capacity (kMaxClients
// for the application's callers, kMaxRefusals for denied callers given a moment to close); commands meet
// in the handler's queue. Both platforms' servers hold their callers here.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace tavrin::service {

class ConnectionSlots {
public:
    explicit ConnectionSlots(int capacity);
    bool full();

    // Runs serve on a thread of its own in a place taken now. Once it returns, release (when given) runs
    // while no place can be taken or freed, and then the place is free again.
    void start(std::function<void()> serve, std::function<void()> release = {});

    // Runs step with the number of places taken, while none can be taken or freed.
    void whileSettled(const std::function<void(int taken)>& step);

    // Until a place is free, or the limit passed.
    void waitForRoom(std::chrono::milliseconds limit);

    // Until every connection has ended; each is bounded by its limits and by the stop.
    void waitForAll();

private:
    std::mutex _lock;
    std::condition_variable _changed;
    const int _capacity;
    int _active = 0;
};

} // namespace tavrin::service
