#pragma once

// One thread that runs blocking calls (a pipe exchange, hashing a large file) one at a time, in the
// order queued, while the event loop awaits each result. Unlike SerialWriter it never waits for a job
// when it goes: a call that hangs ends on its own thread and its result is dropped, so the owner can
// be destroyed at any time without holding up the loop.

// Qt's headers first: moc reads what this includes and cannot parse <coroutine> on its own.
#include <QCoro/QCoroTask>
#include <QObject>

#include "base/completion.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace tavrin {

class BlockingWorker {
public:
    // Results are delivered on the thread that constructs the worker (its event loop).
    BlockingWorker();
    // A worker that runs each job at once on the caller's thread: for logic tests in virtual time,
    // whose jobs do not block.
    static std::shared_ptr<BlockingWorker> onCallingThread();
    // Jobs not yet begun are dropped; a running one finishes on its own and its result is dropped.
    ~BlockingWorker();
    BlockingWorker(const BlockingWorker&) = delete;
    BlockingWorker& operator=(const BlockingWorker&) = delete;

    // Runs job on the worker after every job queued before it; yields its value or rethrows what it
    // threw. job must not touch state of the loop's thread.
    template <typename T> QCoro::Task<T> run(std::function<T()> job) {
        if (!_shared)
            co_return job();
        Completion<Outcome<T>> done;
        post([job = std::move(job), done]() -> std::function<void()> {
            Outcome<T> outcome;
            try {
                outcome.value.emplace(job());
            } catch (...) {
                outcome.error = std::current_exception();
            }
            return [done, outcome = std::move(outcome)]() mutable { done.complete(std::move(outcome)); };
        });
        auto wait = done.wait(); // named: GCC 12 may destroy a co_await temporary twice
        Outcome<T> outcome = co_await wait;
        if (outcome.error)
            std::rethrow_exception(outcome.error);
        co_return std::move(*outcome.value);
    }

private:
    template <typename T> struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    struct Shared;
    struct CallingThread {};
    explicit BlockingWorker(CallingThread) {}

    // job runs on the worker and returns the delivery, which runs later on the owner's thread unless
    // the worker has gone by then.
    void post(std::function<std::function<void()>()> job);

    std::shared_ptr<Shared> _shared;
};

} // namespace tavrin
