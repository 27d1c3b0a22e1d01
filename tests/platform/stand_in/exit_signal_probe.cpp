// A small application for the exit-signal test: the exit hook's signal road behind the real handlers,
// with a preparation that takes argv[2] milliseconds. Every hook line and the preparation's start and
// end go to the file argv[1]; "ready" on stdout once the handlers are in place. Its window refuses to
// close, as the client's does while a tunnel is up (it asks the user first): a signal ends the process
// all the same.

#include "base/clock.h"
#include "platform/exit_signals.h"
#include "runtime/windows_exit_hook.h"

#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QWindow>

#include <cstdio>

using namespace tavrin;

namespace {

QString g_markerPath;

void mark(const QString& line) {
    QFile file(g_markerPath);
    if (file.open(QIODevice::WriteOnly | QIODevice::Append))
        file.write((line + u'\n').toUtf8());
}

QCoro::Task<ExitPreparation> prepare(Millis duration) {
    mark(QStringLiteral("prepare_started"));
    co_await systemScheduler().sleep(duration);
    mark(QStringLiteral("prepare_done"));
    co_return ExitPreparation{true, true, true, true, false};
}

class StubbornWindow : public QWindow {
protected:
    bool event(QEvent* event) override {
        if (event->type() == QEvent::Close) {
            event->ignore();
            return true;
        }
        return QWindow::event(event);
    }
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    StubbornWindow window;
    window.show();
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s MARKER_FILE PREPARE_MS\n", argv[0]);
        return 2;
    }
    g_markerPath = QString::fromLocal8Bit(argv[1]);
    const Millis duration(QByteArray(argv[2]).toInt());

    WindowsExitHook::Options options;
    options.isTunnelActive = [] { return true; };
    options.prepareForExit = [duration] { return prepare(duration); };
    options.log = mark;
    WindowsExitHook hook(std::move(options));
    if (!installExitSignalHandlers([&hook](QString name) { return hook.onExitSignal(std::move(name)); }))
        return 3;
    std::puts("ready");
    std::fflush(stdout);
    return app.exec();
}
