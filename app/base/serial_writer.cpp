#include "base/serial_writer.h"

#include <QMetaObject>

namespace tavrin {

struct SerialWriter::DrainAwaiter {
    SerialWriter* writer;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        QObject* home = &writer->_home;
        writer->post([home, handle] {
            QMetaObject::invokeMethod(
                home, [handle] { handle.resume(); }, Qt::QueuedConnection);
        });
    }
    void await_resume() const noexcept {}
};

SerialWriter::SerialWriter() : _thread([this] { run(); }) {}

SerialWriter::~SerialWriter() {
    {
        std::lock_guard lock(_mutex);
        _stop = true;
    }
    _wake.notify_all();
    _thread.join();
}

void SerialWriter::post(std::function<void()> job) {
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
}

QCoro::Task<void> SerialWriter::drained() {
    DrainAwaiter awaiter{this}; // named: GCC 12 may destroy a co_await temporary twice
    co_await awaiter;
}

void SerialWriter::waitIdle() {
    std::unique_lock lock(_mutex);
    _idle.wait(lock, [this] { return _jobs.empty() && !_busy; });
}

void SerialWriter::run() {
    std::unique_lock lock(_mutex);
    for (;;) {
        _wake.wait(lock, [this] { return _stop || !_jobs.empty(); });
        if (_jobs.empty())
            return; // stopping, nothing left
        auto job = std::move(_jobs.front());
        _jobs.pop_front();
        _busy = true;
        lock.unlock();
        try {
            job();
        } catch (...) {
        }
        lock.lock();
        _busy = false;
        if (_jobs.empty())
            _idle.notify_all();
    }
}

} // namespace tavrin
