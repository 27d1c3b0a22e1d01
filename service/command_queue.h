#pragma once

// START, STOP and STATUS act on the one core: they run one at a time, in the order their lines became
// complete, whichever connection they came on. A connection takes a place in the queue for each line
// as soon as the line is complete, and holds its turn until the line's reply is written, so a STOP that
// arrives while a START is still being decoded and checked waits for that START to end. (The handler
// still voids a command whose connection arrived before one of the same user's that changed the core.)

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

namespace tavrin::service {

class CommandQueue {
public:
    class Place {
    public:
        Place(Place&& other) noexcept;
        Place(const Place&) = delete;
        Place& operator=(const Place&) = delete;
        Place& operator=(Place&&) = delete;
        // Ends the turn; a place whose turn never came is given up, so the queue moves past it.
        ~Place();

        // Waits until every place taken earlier has been served or given up.
        void waitTurn();

    private:
        friend class CommandQueue;
        Place(CommandQueue& queue, std::uint64_t number) : _queue(&queue), _number(number) {}
        CommandQueue* _queue;
        std::uint64_t _number;
    };

    Place take();
    // How many places have been taken so far.
    std::uint64_t taken();

private:
    void release(std::uint64_t number);

    std::mutex _lock;
    std::condition_variable _changed;
    std::uint64_t _next = 0;
    std::uint64_t _serving = 0;
    std::set<std::uint64_t> _givenUp;
};

} // namespace tavrin::service
