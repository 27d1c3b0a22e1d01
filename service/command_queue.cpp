/*
 * Serves numbered places in order: take hands out _next, waitTurn sleeps until _serving reaches
 * that number, and destroying the Place releases it.
 */
#include "command_queue.h"

#include <utility>

namespace tavrin::service {

// The emptied source releases nothing when destroyed, so each number is released once.
CommandQueue::Place::Place(Place&& other) noexcept
    : _queue(std::exchange(other._queue, nullptr)), _number(other._number) {}

CommandQueue::Place::~Place() {
    if (_queue)
        _queue->release(_number);
}

void CommandQueue::Place::waitTurn() {
    std::unique_lock guard(_queue->_lock);
    _queue->_changed.wait(guard, [&] { return _queue->_serving == _number; });
}

CommandQueue::Place CommandQueue::take() {
    std::lock_guard guard(_lock);
    return Place(*this, _next++);
}

std::uint64_t CommandQueue::taken() {
    std::lock_guard guard(_lock);
    return _next;
}

void CommandQueue::release(std::uint64_t number) {
    std::lock_guard guard(_lock);
    if (number != _serving) {
        _givenUp.insert(number);
        return;
    }
    ++_serving;
    // If 1 was given up while 0 was served, releasing 0 moves _serving past 1 to 2.
    while (_givenUp.erase(_serving))
        ++_serving;
    // Each waiter wants its own number, so waking just one could wake the wrong one.
    _changed.notify_all();
}

} // namespace tavrin::service
