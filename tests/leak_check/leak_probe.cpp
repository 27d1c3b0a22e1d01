// The leak check's own proof: one object leaked from a slot that the event loop runs and one from a
// method that QML calls under a Quick Controls handler, both with Qt's frames around them, must be
// reported; with --clean the same road leaks nothing and passes. The exit code is the leak check's
// (1: leaks reported), a crash aborts, and a road that did not run both calls exits 0, so the test
// that expects the failure cannot pass for another reason.

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <sanitizer/lsan_interface.h>

namespace {

class Leaker : public QObject {
    Q_OBJECT
public:
    explicit Leaker(bool leak) : leak_(leak) {}
    int slotCalls = 0;
    int qmlCalls = 0;

    Q_INVOKABLE void leakFromQml() {
        ++qmlCalls;
        make();
    }

public slots:
    void leakFromSlot() {
        ++slotCalls;
        make();
    }

private:
    void make() {
        auto* object = new QObject;
        if (!leak_)
            delete object;
    }
    bool leak_;
};

constexpr auto kQml = R"(
import QtQuick
import QtQuick.Controls.Basic
CheckBox { onCheckedChanged: leaker.leakFromQml() }
)";

int run(bool leak) {
    int argc = 1;
    char name[] = "tavrin_leak_probe";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    Leaker leaker(leak);
    QQmlEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("leaker"), &leaker);
    QQmlComponent component(&engine);
    component.setData(kQml, QUrl());
    std::unique_ptr<QObject> box(component.create());
    if (!box) {
        std::fprintf(stderr, "leak_probe: %s\n", qPrintable(component.errorString()));
        return -1;
    }
    // In the order posted: the slot, the control's toggle (whose handler calls into C++), the end.
    QMetaObject::invokeMethod(&leaker, &Leaker::leakFromSlot, Qt::QueuedConnection);
    QMetaObject::invokeMethod(box.get(), "toggle", Qt::QueuedConnection);
    QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    app.exec();
    if (leaker.slotCalls != 1 || leaker.qmlCalls != 1) {
        std::fprintf(stderr, "leak_probe: the slot ran %d times and the QML call %d times, not once each\n",
                     leaker.slotCalls, leaker.qmlCalls);
        return -1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const bool leak = !(argc > 1 && std::string_view(argv[1]) == "--clean");
    if (run(leak) != 0)
        std::_Exit(leak ? 0 : 2);
    const int leaked = __lsan_do_recoverable_leak_check();
    std::fprintf(stderr, "leak_probe: the leak check %s\n", leaked ? "reported leaks" : "found no leak");
    std::fflush(nullptr);
    // The check at exit is skipped: its result is the one above.
    std::_Exit(leaked ? 1 : 0);
}

#include "leak_probe.moc"
