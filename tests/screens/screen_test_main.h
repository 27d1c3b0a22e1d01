#pragma once

// main() of a screen test: the application's own QGuiApplication (with its notify() edge), the test,
// and then the leak check while the application and Qt's plugins are still there, so that what they leave at
// exit can be told apart by library name (tests/lsan.supp); the process then ends without the ordinary check
// after main, at which the plugins are unloaded and their frames have no module name. A leak fails the run
// with the report as its last output: the check does not abort, since an abort inside the test's reach
// brings QTest's crash handler, whose debugger dump of the checking thread would follow the report.

#include "ui/shell/shell_application.h"

#include <QRegularExpression>
#include <QTest>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tavrin::testing {

// Every warning of QML (a binding loop, a popup without a window, a type error in a binding) fails the
// test function that printed it; call it as the function starts (the window fixture does).
inline void failOnQmlWarnings() {
    QTest::failOnWarning(QRegularExpression(QStringLiteral(R"((\.qml:\d+)|^QML |^QQml|qrc:/)")));
}

} // namespace tavrin::testing

#define TAVRIN_SCREEN_TEST_MAIN(TestObject)                                                                  \
    int main(int argc, char** argv) {                                                                        \
        int status = 0;                                                                                      \
        {                                                                                                    \
            tavrin::ShellApplication app(argc, argv);                                                        \
            QTEST_SET_MAIN_SOURCE_PATH                                                                       \
            TestObject test;                                                                                 \
            status = QTest::qExec(&test, argc, argv);                                                        \
            /* What the last case left queued (calls posted from the render threads, the deferred */         \
            /* deletes of the objects its engine let go) is done before the check looks. */                  \
            QCoreApplication::sendPostedEvents();                                                            \
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);                             \
            if (TAVRIN_SCREEN_TEST_LEAKED() && status == 0)                                                  \
                status = 1;                                                                                  \
        }                                                                                                    \
        /* The plugins' unload and a second leak check after it are skipped. */                              \
        std::fflush(nullptr);                                                                                \
        std::_Exit(status);                                                                                  \
    }

#if defined(__SANITIZE_ADDRESS__)
#define TAVRIN_SCREEN_TEST_LEAKED() (__lsan_do_recoverable_leak_check() != 0)
#else
#define TAVRIN_SCREEN_TEST_LEAKED() false
#endif
