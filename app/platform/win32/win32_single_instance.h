#pragma once

// The host's single-instance check in plain Win32: a named mutex, and the running window found by class
// and title and brought forward.

#ifdef _WIN32

namespace tavrin::win32 {

enum class InstanceClaim { First, AlreadyRuns, Unprotected };

// Creates the mutex initially owned. When it already existed, the running window is surfaced
// (surfaceWindow). mutexOut receives the handle to release at the end (null unless First).
InstanceClaim claimSingleInstance(const wchar_t* mutexName, const wchar_t* windowClass, const wchar_t* title,
                                  void** mutexOut);

// Releases and closes the mutex of a First claim.
void releaseSingleInstance(void* mutex);

// Restores the top-level window of windowClass titled title when it is minimised and brings it to the
// foreground; false when there is no such window.
bool surfaceWindow(const wchar_t* windowClass, const wchar_t* title);

} // namespace tavrin::win32

#endif
