#pragma once

// Who is at the other end of the service's pipe, told by the process's image: both ends check their peer
// this way (the application its server, the service its client).

#ifdef _WIN32

#include <string>

namespace tavrin::win32 {

// True when the process runs from expected, a full image path compared without regard to case, as
// written or with every link on either path resolved; false also when the process cannot be opened or
// its image not read.
bool processImageIs(unsigned long processId, const std::wstring& expected);
// The same for a process already opened (with PROCESS_QUERY_LIMITED_INFORMATION).
bool processImageIs(void* process, const std::wstring& expected);

// The account an opened process runs as, as a SID string; empty when its token cannot be read.
std::wstring processUserSid(void* process);

} // namespace tavrin::win32

#endif
