#pragma once

// The one symbol the desktop host looks up in the application library, and what the two hand each other:
// plain C types only, so that a host without the toolkit (the Windows program) loads the library as the
// host here does.

#include <stdint.h>

extern "C" {

// The library's answer to one message of the host's window: nonzero when it handled the message, with
// *result as the window procedure's result; zero leaves the message to the host.
typedef int (*TavrinMessageHook)(void* hookContext, void* window, unsigned message, uintptr_t wParam,
                                 intptr_t lParam, intptr_t* result);

struct TavrinHost {
    // The host's top-level window (a HWND), which the library's view fills as its content window; null
    // where the host has none, and the library opens and sets up a window of its own.
    void* window;
    // Called once, on the thread of the loop, when the view's first frame is drawn; content is the view's
    // window inside the host's, null without a host window. The host's window becomes visible then.
    void (*show)(void* context, void* content);
    void* context;
    // When the host's main began, on the clock of tavrin::monotonicNs() (app/base/start_marks.h): the origin
    // of the start's timing marks; 0 when not known (the library takes its own start).
    long long mainStartedNs;
    // Set by the library before its loop runs: the host's window procedure offers every message of its
    // window here first.
    TavrinMessageHook messageHook;
    void* hookContext;
};

// The application's main: runs the application's event loop to its end (on Windows a message loop that
// also delivers the host window's messages) and returns its exit code, or 1 when the view could not be
// made. argc and argv as a C main's, the program first.
typedef int (*TavrinAppMain)(int* argc, char** argv, struct TavrinHost* host);
#define TAVRIN_APP_MAIN_SYMBOL "tavrinAppMain"

int tavrinAppMain(int* argc, char** argv, struct TavrinHost* host);
}
