/*
 * Brings the application up and runs its event loop to the end. runTavrinApp queues a startup
 * coroutine, which builds the engine, the language state, the application object and the view in
 * that order, because the last two use what was built before them. A Root on the function's stack
 * owns all four. Exceptions are stopped in notify for event handlers and in the coroutine's own
 * catch for the start.
 */
#include "ui/shell/shell_application.h"

#include "base/async.h"
#include "base/start_marks.h"
#include "platform/exit_signals.h"
#include "runtime/route_lists.h"
#include "services/diagnostic_log.h"
#include "ui/controls/icon_provider.h"
#include "ui/language_provider.h"
#include "ui/shell/guarded.h"
#include "ui/shell/tavrin_app.h"

#include <QQmlError>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <string>

namespace tavrin {

namespace {

constexpr auto kMainQml = "qrc:/qt/qml/Tavrin/Ui/Main.qml";

// The mark of the window's first frame, written on the render thread as the frame is swapped.
void markFirstFrame(QQuickWindow& window, qint64 originNs) {
    // The lambda has to know its own connection, which exists only once connect has returned, so
    // both share a handle that is filled in afterwards.
    auto once = std::make_shared<QMetaObject::Connection>();
    *once = QObject::connect(
        &window, &QQuickWindow::frameSwapped, &window,
        [once, originNs] {
            if (!QObject::disconnect(*once))
                return; // a later frame that raced the disconnect
            markStart("first_frame", originNs);
        },
        Qt::DirectConnection);
}

} // namespace

ShellApplication::ShellApplication(int& argc, char** argv) : QGuiApplication(argc, argv) {}

std::unique_ptr<ShellApplication> makeShellApplication(int argc, char** argv) {
    // Qt keeps the references for the application's lifetime.
    static std::string name;
    static char* programOnly[2] = {nullptr, nullptr};
    static int count = 1;
    name = argc > 0 && argv && argv[0] && *argv[0] ? argv[0] : "tavrin_vpn";
    programOnly[0] = name.data();
    count = 1;
    return std::make_unique<ShellApplication>(count, programOnly);
}

bool ShellApplication::notify(QObject* receiver, QEvent* event) {
    try {
        return QGuiApplication::notify(receiver, event);
    } catch (...) {
        // Writing the record may throw too, and a second exception must not leave notify, which
        // Qt's event dispatch calls.
        try {
            DiagnosticLog::logCrash(QStringLiteral("platform"), describeException(std::current_exception()));
        } catch (...) {
        }
        return false;
    }
}

ShellView::ShellView(TavrinApp& app) : _qml(std::make_unique<QQmlApplicationEngine>()) {
    // Once per process, before the first QML that imports the controls.
    static const bool styled = [] {
        QQuickStyle::setStyle(QStringLiteral("Material"));
        return true;
    }();
    (void)styled;
    _qml->addImportPath(QStringLiteral("qrc:/qt/qml"));
    // Must come before load(): TavrinApp::create reads the property set here when QML first asks
    // for the singleton.
    app.attachTo(*_qml);
    _qml->addImageProvider(QLatin1String(IconProvider::kId), new IconProvider);
    // QML's own error reports: kept on the console, and recorded.
    QObject::connect(_qml.get(), &QQmlEngine::warnings, _qml.get(), [](const QList<QQmlError>& errors) {
        for (const QQmlError& error : errors)
            guarded("qml warning",
                    [&] { DiagnosticLog::logCrash(QStringLiteral("framework"), error.toString()); });
    });
}

ShellView::~ShellView() {
    // The window goes before the application object it binds to.
    _qml.reset();
}

bool ShellView::load() {
    _qml->load(QUrl(QLatin1String(kMainQml)));
    return window() != nullptr;
}

QQuickWindow* ShellView::window() const {
    const QList<QObject*> roots = _qml->rootObjects();
    // Null as well when the first root is not a window; later roots are not looked at.
    return roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(roots.first());
}

int runTavrinApp(int& argc, char** argv, AppLaunch launch) {
    const qint64 originNs = launch.mainStartedNs.value_or(monotonicNs());
    // Declared before root, so it is destroyed after it: the view and the objects under it still
    // have an application object while they go.
    std::unique_ptr<ShellApplication> ownApp;
    if (!QCoreApplication::instance())
        ownApp = makeShellApplication(argc, argv);

    struct Root {
        std::unique_ptr<ShellEngine> engine;
        std::unique_ptr<LanguageProvider> language;
        std::unique_ptr<TavrinApp> app;
        std::unique_ptr<ShellView> view;
        // Language and engine follow by reverse member order, after the application object that
        // holds plain pointers to them.
        ~Root() {
            view.reset();
            app.reset();
        }
    } root;

    // The coroutine reaches everything through this closure's references, so the closure must stay
    // a named local that lives until exec() returns. A temporary one would be gone after the first
    // suspension.
    auto startup = [&]() -> QCoro::Task<void> {
        try {
            co_await DiagnosticLog::init();
            RouteLists::refreshAllAtStart();
            if (launch.makeEngine)
                root.engine = launch.makeEngine();
            root.language = std::make_unique<LanguageProvider>();
            root.language->load();
            TavrinApp::Services services;
            services.engine = root.engine.get();
            services.language = root.language.get();
            root.app = std::make_unique<TavrinApp>(std::move(services));
            markStart("app_object", originNs);
            root.view = std::make_unique<ShellView>(*root.app);
            if (!root.view->load()) {
                DiagnosticLog::logNow(QStringLiteral("exit"), QStringLiteral("window could not be made"));
                // exit only asks the loop to stop; the return below keeps the null window from
                // being used.
                QCoreApplication::exit(1);
                co_return;
            }
            markStart("qml_loaded", originNs);
            QQuickWindow* window = root.view->window();
            // Connected before show(), or the first frame could pass unmarked.
            markFirstFrame(*window, originNs);
            if (launch.onWindow)
                launch.onWindow(window);
            window->show();
            installExitSignalHandlers(
                [hook = &root.app->exitHook()](QString name) { return hook->onExitSignal(std::move(name)); });
        } catch (...) {
            recordEdgeFailure("start", std::current_exception());
            // A throw from makeEngine leaves no view, so the loop ends with 1; a throw from
            // installExitSignalHandlers finds the window already shown, and the application runs
            // on.
            if (!root.view || !root.view->window())
                QCoreApplication::exit(1);
        }
    };
    // exit() has no effect before the loop runs, so the start waits for the loop's first turn; run
    // directly, a failed start could leave exec() going with no window.
    QTimer::singleShot(0, [&] { startDetached(startup(), QStringLiteral("start")); });
    return QCoreApplication::exec();
}

} // namespace tavrin
