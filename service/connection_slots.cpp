/*
 * Counts running connections, each on a detached thread, under one lock. start takes a place
 * without looking at the capacity, so the caller must ask full or waitForRoom first.
 */
#include "connection_slots.h"

#include <thread>
#include <utility>

namespace tavrin::service {

ConnectionSlots::ConnectionSlots(int capacity) : _capacity(capacity) {}

bool ConnectionSlots::full() {
    std::lock_guard guard(_lock);
    return _active >= _capacity;
}

void ConnectionSlots::start(std::function<void()> serve, std::function<void()> release) {
    {
        std::lock_guard guard(_lock);
        ++_active;
    }
    std::thread([this, serve = std::move(serve), release = std::move(release)] {
        serve();
        std::lock_guard guard(_lock);
        // Runs under _lock, as step does in whileSettled: calling back into this object from
        // either would deadlock.
        if (release)
            release();
        --_active;
        // Notified with the lock held, so waitForAll cannot return, and the object be destroyed,
        // before this call is done.
        _changed.notify_all();
    }).detach();
}

void ConnectionSlots::whileSettled(const std::function<void(int taken)>& step) {
    std::lock_guard guard(_lock);
    step(_active);
}

void ConnectionSlots::waitForRoom(std::chrono::milliseconds limit) {
    std::unique_lock guard(_lock);
    _changed.wait_for(guard, limit, [&] { return _active < _capacity; });
}

void ConnectionSlots::waitForAll() {
    std::unique_lock guard(_lock);
    _changed.wait(guard, [&] { return _active == 0; });
}

} // namespace tavrin::service
