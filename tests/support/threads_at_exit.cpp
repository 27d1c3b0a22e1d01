// Linked into every Qt test program (tavrin_add_qt_test, tavrin_add_e2e_test): the program does not exit
// while a thread that Qt has let go is still ending.
//
// Qt ends its thread pools' threads (those of the host-name lookups among them) and a network access
// manager's thread by waiting for their QThread to finish, not for the thread itself: it is detached, and
// runs its thread-local destructors and glibc's cleanup after that. If the program exits meanwhile,
// OpenSSL's exit handler deletes its per-thread keys first, so such a thread never frees its random
// generators and error queue; or the leak check runs once the sanitizer has let the thread go but before
// glibc frees its resolver state. Either is reported as a leak, now and then, on a busy machine. So once
// the application object has joined those threads, the program waits until they have ended.

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// The names Qt gives them, cut to the 15 bytes the kernel keeps.
bool endsWithQt(const std::string& name) {
    return name == "Thread (pooled)" || name == "QNetworkAccessM";
}

std::string threadsStillEnding() {
    std::string names;
    const std::string self = std::to_string(gettid());
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        if (task.path().filename() == self)
            continue;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name) && endsWithQt(name))
            names += (names.empty() ? "" : ", ") + name;
    }
    return names;
}

void awaitThreadsEnding() {
    // Only a hang is caught: the program then exits anyway, and says what it left running.
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    std::string ending = threadsStillEnding();
    while (!ending.empty() && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(1ms);
        ending = threadsStillEnding();
    }
    if (!ending.empty())
        std::fprintf(stderr, "threads still running at exit: %s\n", ending.c_str());
}

void awaitThreadsAfterTheApplication() {
    // Post routines run as the application object starts to go; Qt joins its pools after them (the
    // global one in its destructor, the lookups' one on its destroyed signal), so this comes last.
    qAddPostRoutine([] {
        if (QCoreApplication* app = QCoreApplication::instance())
            QObject::connect(app, &QObject::destroyed, &awaitThreadsEnding);
    });
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(awaitThreadsAfterTheApplication)
