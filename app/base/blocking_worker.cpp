#include "base/blocking_worker.h"

#include <QMetaObject>

#include <thread>

namespace tavrin {

// Shared with the thread, which may outlive the worker by the length of one hanging call.
struct BlockingWorker::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<std::function<void()>()>> jobs;
    bool stop = false;
    QObject* home = nullptr; // guarded by mutex; null once the worker has gone

    void run() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stop || !jobs.empty(); });
            if (stop)
                return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            lock.unlock();
            std::function<void()> deliver = job();
            lock.lock();
            // Under the lock: the owner deletes home only while holding it.
            if (home && deliver)
                QMetaObject::invokeMethod(home, std::move(deliver), Qt::QueuedConnection);
        }
    }
};

BlockingWorker::BlockingWorker() : _shared(std::make_shared<Shared>()) {
    _shared->home = new QObject;
    std::thread([shared = _shared] { shared->run(); }).detach();
}

std::shared_ptr<BlockingWorker> BlockingWorker::onCallingThread() {
    return std::shared_ptr<BlockingWorker>(new BlockingWorker(CallingThread{}));
}

BlockingWorker::~BlockingWorker() {
    if (!_shared)
        return;
    QObject* home = nullptr;
    {
        std::lock_guard lock(_shared->mutex);
        _shared->stop = true;
        _shared->jobs.clear();
        home = std::exchange(_shared->home, nullptr);
    }
    _shared->wake.notify_all();
    delete home; // deliveries already posted to it go with it
}

void BlockingWorker::post(std::function<std::function<void()>()> job) {
    {
        std::lock_guard lock(_shared->mutex);
        _shared->jobs.push_back(std::move(job));
    }
    _shared->wake.notify_one();
}

} // namespace tavrin
