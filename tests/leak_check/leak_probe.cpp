// The leak check's own proof: one object leaked from a slot that the event loop runs (--leak slot) or
// from a method that QML calls under a Quick Controls handler (--leak qml), with Qt's frames around it,
// must be reported, each on its own, so that a pattern hiding only one of the two roads shows; with
// --clean the same road leaks nothing and passes. Both calls run in every mode. The exit code is the
// leak check's (1: leaks reported), a crash aborts, and a road that did not run both calls exits 0, so
// a test that expects the failure cannot pass for another reason.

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
    Leaker(bool slotLeaks, bool qmlLeaks) : slotLeaks_(slotLeaks), qmlLeaks_(qmlLeaks) {}
    int slotCalls = 0;
    int qmlCalls = 0;

    Q_INVOKABLE void leakFromQml() {
        ++qmlCalls;
        make(qmlLeaks_);
    }

public slots:
    void leakFromSlot() {
        ++slotCalls;
        make(slotLeaks_);
    }

private:
    static void make(bool leak) {
        auto* object = new QObject;
        if (!leak)
            delete object;
    }
    bool slotLeaks_;
    bool qmlLeaks_;
};

constexpr auto kQml = R"(
import QtQuick
import QtQuick.Controls.Basic
CheckBox { onCheckedChanged: leaker.leakFromQml() }
)";

int run(bool slotLeaks, bool qmlLeaks) {
    int argc = 1;
    char name[] = "tavrin_leak_probe";
    char* argv[] = {name, nullptr};
    QGuiApplication app(argc, argv);
    Leaker leaker(slotLeaks, qmlLeaks);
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
    const std::string_view mode = argc > 2 && std::string_view(argv[1]) == "--leak" ? argv[2] : "";
    const bool clean = argc > 1 && std::string_view(argv[1]) == "--clean";
    if (!clean && mode != "slot" && mode != "qml") {
        std::fputs("usage: tavrin_leak_probe --leak slot|qml | --clean\n", stderr);
        return 2;
    }
    const bool leak = !clean;
    if (run(mode == "slot", mode == "qml") != 0)
        std::_Exit(leak ? 0 : 2);
    const int leaked = __lsan_do_recoverable_leak_check();
    std::fprintf(stderr, "leak_probe: the leak check %s\n", leaked ? "reported leaks" : "found no leak");
    std::fflush(nullptr);
    // The check at exit is skipped: its result is the one above.
    std::_Exit(leaked ? 1 : 0);
}

#include "leak_probe.moc"
