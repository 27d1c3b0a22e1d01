// A test program exits only after the threads that Qt let go have ended: a pooled thread whose last act,
// after Qt has joined it, is slow (a thread-local destructor, as OpenSSL's and glibc's cleanups are)
// still finishes it before the program ends, and says so on its way out.

#include <QCoreApplication>
#include <QThreadPool>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

struct SlowEnd {
    bool used = false;
    ~SlowEnd() {
        if (!used)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::fputs("the pooled thread ended\n", stdout);
        std::fflush(stdout);
    }
};

thread_local SlowEnd slowEnd;

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QThreadPool::globalInstance()->start([] { slowEnd.used = true; });
    QThreadPool::globalInstance()->waitForDone();
    return 0;
}
