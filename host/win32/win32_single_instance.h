#pragma once

// The Windows single-instance check in plain Win32: a named mutex, and the running window found by
// class and title.

#ifdef _WIN32

namespace tavrin::win32 {

enum class InstanceClaim { First, AlreadyRuns, Unprotected };

// Creates the mutex initially owned. When it already existed, the window of windowClass titled title is
// restored when minimised and brought to the foreground. mutexOut receives the handle to release at
// the end (null unless First).
InstanceClaim claimSingleInstance(const wchar_t* mutexName, const wchar_t* windowClass, const wchar_t* title,
                                  void** mutexOut);

// Releases and closes the mutex of a First claim.
void releaseSingleInstance(void* mutex);

} // namespace tavrin::win32

#endif
