#pragma once

// Puts the host into its kill-on-close job, so that every child it starts ends with it. On Windows a job
// object that the host never closes; here each child already gets its death signal where it is
// started (ProcessJob::prepare), so there is nothing to do for the host itself.

namespace tavrin::host {

// False when the job cannot be made: the host runs on, its children then outlive it.
bool joinKillOnCloseJob();

} // namespace tavrin::host
