#include "platform/process_job.h"

#ifdef Q_OS_WIN
#include "platform/win32/win32_job.h"
#else
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>
#endif

namespace tavrin {

#ifdef Q_OS_WIN

void ProcessJob::prepare(QProcess&) {}

void ProcessJob::requestEnd(QProcess& process) {
    process.kill(); // TerminateProcess
}

void ProcessJob::ensureJob() noexcept {
    if (_jobTried)
        return;
    _jobTried = true;
    _jobHandle = reinterpret_cast<std::uintptr_t>(win32::createKillOnCloseJob());
}

void ProcessJob::adopt(qint64 processId) noexcept {
    ensureJob();
    if (_jobHandle != 0)
        win32::assignToJob(reinterpret_cast<void*>(_jobHandle), static_cast<unsigned long>(processId));
}

#else

void ProcessJob::prepare(QProcess& process) {
    const pid_t parent = getpid();
    process.setChildProcessModifier([parent] {
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The application may have ended between the fork and the line above.
        if (getppid() != parent)
            _exit(1);
    });
}

void ProcessJob::requestEnd(QProcess& process) {
    process.terminate();
}

// The death signal set at start does the job's work; there is nothing to adopt into.
void ProcessJob::ensureJob() noexcept {
    _jobTried = true;
}

void ProcessJob::adopt(qint64) noexcept {
    ensureJob();
}

#endif

} // namespace tavrin
