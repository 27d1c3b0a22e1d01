#pragma once

// One background thread that runs file work one job at a time, in the order posted, so writes never
// overlap and never hold up the event loop.

#include <QCoro/QCoroTask>
#include <QObject>

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace tavrin {

class SerialWriter {
public:
    // Completions of drained() are delivered on the thread that constructs the writer.
    SerialWriter();
    // Runs what is still queued, then stops the thread.
    ~SerialWriter();
    SerialWriter(const SerialWriter&) = delete;
    SerialWriter& operator=(const SerialWriter&) = delete;

    // Queues job; an exception it throws is dropped, so one failed job never stops the queue.
    void post(std::function<void()> job);
    // Resolves once every job posted before the call has run.
    QCoro::Task<void> drained();
    // Blocks the caller until every job posted so far has run.
    void waitIdle();

private:
    struct DrainAwaiter;
    void run();

    std::mutex _mutex;
    std::condition_variable _wake;
    std::condition_variable _idle;
    std::deque<std::function<void()>> _jobs;
    bool _busy = false;
    bool _stop = false;
    QObject _home;
    std::thread _thread;
};

} // namespace tavrin
