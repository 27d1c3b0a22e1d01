#pragma once

// main() of a screen test: the application's own QGuiApplication (with its notify() edge), the test,
// and then the leak check while the application and Qt's plugins are still there, so that what they leave at
// exit can be told apart by library name (tests/lsan.supp); the process then ends without the ordinary check
// after main, at which the plugins are unloaded and their frames have no module name.

#include "ui/shell/shell_application.h"

#include <QTest>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#define TAVRIN_SCREEN_TEST_MAIN(TestObject)                                                                  \
    int main(int argc, char** argv) {                                                                        \
        int status = 0;                                                                                      \
        {                                                                                                    \
            tavrin::ShellApplication app(argc, argv);                                                        \
            QTEST_SET_MAIN_SOURCE_PATH                                                                       \
            TestObject test;                                                                                 \
            status = QTest::qExec(&test, argc, argv);                                                        \
            TAVRIN_SCREEN_TEST_LEAK_CHECK();                                                                 \
        }                                                                                                    \
        /* The plugins' unload and a second leak check after it are skipped. */                              \
        std::fflush(nullptr);                                                                                \
        std::_Exit(status);                                                                                  \
    }

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_SCREEN_TEST_LEAK_CHECK() __lsan_do_leak_check()
#else
#define TAVRIN_SCREEN_TEST_LEAK_CHECK() (void)0
#endif
