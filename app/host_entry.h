#pragma once

// The one symbol the desktop host looks up in the application library, and what it hands over. Plain C
// so that the host needs nothing else of the library.

class QQuickWindow;

extern "C" {

struct TavrinHostHooks {
    // Called with the main window once it is made, before it is shown.
    void (*onWindow)(QQuickWindow* window, void* context);
    void* context;
    // When the host's main began, on the clock of tavrin::monotonicNs() (core/start_marks.h): the
    // origin of the start's timing marks; 0 when not known (the library's own start is taken).
    long long mainStartedNs = 0;
};

// The application's main (runTavrinApp with the real engine); the loop's exit code, or 1 when the
// window could not be made.
using TavrinAppMain = int (*)(int* argc, char** argv, const TavrinHostHooks* hooks);
inline constexpr auto kTavrinAppMainSymbol = "tavrinAppMain";

int tavrinAppMain(int* argc, char** argv, const TavrinHostHooks* hooks);
}
