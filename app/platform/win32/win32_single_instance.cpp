/*
 * Lets the first instance hold a named mutex, while a later one closes its handle and brings the
 * open window forward.
 */
#include "platform/win32/win32_single_instance.h"

#ifdef _WIN32

#include <windows.h>

namespace tavrin::win32 {

InstanceClaim claimSingleInstance(const wchar_t* mutexName, const wchar_t* windowClass, const wchar_t* title,
                                  void** mutexOut) {
    *mutexOut = nullptr;
    HANDLE mutex = CreateMutexW(nullptr, TRUE, mutexName);
    if (!mutex)
        return InstanceClaim::Unprotected;
    // CreateMutexW also succeeds for an existing name, so only the last error tells; another call
    // in between could overwrite it.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        surfaceWindow(windowClass, title);
        return InstanceClaim::AlreadyRuns;
    }
    *mutexOut = mutex;
    return InstanceClaim::First;
}

void releaseSingleInstance(void* mutex) {
    if (!mutex)
        return;
    // Only the owning thread can release it: the one that made the claim.
    ReleaseMutex(static_cast<HANDLE>(mutex));
    CloseHandle(static_cast<HANDLE>(mutex));
}

bool surfaceWindow(const wchar_t* windowClass, const wchar_t* title) {
    const HWND window = FindWindowW(windowClass, title);
    if (!window)
        return false;
    if (IsIconic(window))
        ShowWindow(window, SW_RESTORE);
    SetForegroundWindow(window);
    return true;
}

} // namespace tavrin::win32

#endif
