/*
 * Creates the job with its kill limit already set, then adds processes by id.
 */
#include "platform/win32/win32_job.h"

#ifdef _WIN32

#include <windows.h>

namespace tavrin::win32 {

void* createKillOnCloseJob() {
    // Null attributes make the handle non-inheritable, so a child cannot keep the job open by
    // inheriting it.
    const HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job)
        return nullptr;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &info, sizeof info)) {
        CloseHandle(job);
        return nullptr;
    }
    return job;
}

bool assignToJob(void* job, unsigned long processId) {
    // These are the two rights that assigning to a job requires.
    const HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_SET_QUOTA, FALSE, DWORD(processId));
    if (!process)
        return false;
    const bool assigned = AssignProcessToJobObject(job, process) != 0;
    // Closing this handle does not take the process out of the job.
    CloseHandle(process);
    return assigned;
}

} // namespace tavrin::win32

#endif
