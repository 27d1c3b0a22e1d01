/*
 * Takes the existence of a named mutex as the sign of a running instance. The handle of a First
 * claim goes to releaseSingleInstance at the end, on the claiming thread, since only the owner can
 * release a mutex.
 */
#include "win32_single_instance.h"

#include <windows.h>

namespace tavrin::win32 {

InstanceClaim claimSingleInstance(const wchar_t* mutexName, const wchar_t* windowClass, const wchar_t* title,
                                  void** mutexOut) {
    *mutexOut = nullptr;
    HANDLE mutex = CreateMutexW(nullptr, TRUE, mutexName);
    if (!mutex)
        return InstanceClaim::Unprotected;
    // An existing mutex also yields a valid handle, so only the last error tells the cases apart,
    // and it must be read before another call changes it. The handle is closed so that this
    // process does not keep the name alive.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        if (HWND window = FindWindowW(windowClass, title)) {
            if (IsIconic(window))
                ShowWindow(window, SW_RESTORE);
            SetForegroundWindow(window);
        }
        return InstanceClaim::AlreadyRuns;
    }
    *mutexOut = mutex;
    return InstanceClaim::First;
}

void releaseSingleInstance(void* mutex) {
    if (!mutex)
        return;
    ReleaseMutex(static_cast<HANDLE>(mutex));
    CloseHandle(static_cast<HANDLE>(mutex));
}

} // namespace tavrin::win32
