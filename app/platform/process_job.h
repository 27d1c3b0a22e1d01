#pragma once

// Child processes that end with the application. On Windows a kill-on-close job object holds them: the
// application never closes its handle, so the end of the application closes it and the system ends
// every process in it. Elsewhere each child gets its own process group and a death signal that the
// kernel sends when the application ends, set in the child before it runs the program.

#include <QProcess>

#include <cstdint>

namespace tavrin {

class ProcessJob {
public:
    ProcessJob() = default;
    ProcessJob(const ProcessJob&) = delete;
    ProcessJob& operator=(const ProcessJob&) = delete;

    // Call before process.start(): what the child needs to die with the application here.
    static void prepare(QProcess& process);

    // Asks a started child to end. Here SIGTERM, which the core answers by shutting down. A Windows
    // console program without a window never sees the close message QProcess::terminate() posts, so
    // there the process is ended at once (the stop's adapter removal takes care of what it leaves).
    static void requestEnd(QProcess& process);

    // Puts a started process into the job. Creation is tried once; without a job the process simply
    // stays outside. Never throws.
    void adopt(qint64 processId) noexcept;

private:
    void ensureJob() noexcept;

    std::uintptr_t _jobHandle = 0;
    bool _jobTried = false;
};

} // namespace tavrin
