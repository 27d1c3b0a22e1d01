#include "host_job.h"

#include "platform/win32/win32_job.h"

#include <windows.h>

namespace tavrin::host {

bool joinKillOnCloseJob() {
    // Kept open for the life of the process: the system closes it at the end, and the children go.
    void* job = win32::createKillOnCloseJob();
    return job && win32::assignToJob(job, GetCurrentProcessId());
}

} // namespace tavrin::host
