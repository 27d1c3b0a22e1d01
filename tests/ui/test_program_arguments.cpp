// The application object that the application's main makes over the host's arguments takes the
// program name only: Qt's own options among them have no effect. CTest passes -reverse and
// -qwindowtitle here, as a user could pass them to the host.

#include "screens/screen_test_main.h"
#include "ui/shell/shell_application.h"

#include <QGuiApplication>

#include <cstdio>

int main(int argc, char** argv) {
    const QString program = QString::fromLocal8Bit(argv[0]);
    const auto app = tavrin::makeShellApplication(argc, argv);
    int faults = 0;
    auto expect = [&](bool ok, const char* what) {
        if (!ok) {
            std::fprintf(stderr, "FAIL: %s\n", what);
            ++faults;
        }
    };
    expect(argc > 1, "the test is run with the host's arguments");
    expect(QGuiApplication::arguments() == QStringList{program}, "the program name only");
    expect(QGuiApplication::layoutDirection() == Qt::LeftToRight, "-reverse has no effect");
    std::printf("program arguments: %s\n", faults ? "FAILED" : "ok");
    // As in every screen test: the leak check while the application is still there, then no second one.
    if (TAVRIN_SCREEN_TEST_LEAKED())
        ++faults;
    std::fflush(nullptr);
    std::_Exit(faults ? 1 : 0);
}
