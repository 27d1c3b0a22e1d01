/*
 * Reports success without changing any process state.
 */
#include "host_job.h"

namespace tavrin::host {

bool joinKillOnCloseJob() {
    // The host's main ignores this result.
    return true;
}

} // namespace tavrin::host
