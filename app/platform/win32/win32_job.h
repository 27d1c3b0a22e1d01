#pragma once

// A kill-on-close job object in plain Win32: when its last handle closes (at the latest when the process
// that holds it ends), the system ends every process in it.

#ifdef _WIN32

namespace tavrin::win32 {

// The job's handle, or null when it cannot be made. The caller keeps it for as long as the children may
// live.
void* createKillOnCloseJob();

// Puts the process into the job; false when it cannot be opened or assigned.
bool assignToJob(void* job, unsigned long processId);

} // namespace tavrin::win32

#endif
