/*
 * Joins the engine, the router, the quit question and the window's close request in one object.
 * Each change the engine signals is compared with the last session epoch and sign-in state seen,
 * and a lost session queues one redirect to sign-in. A close request starts a coroutine that waits
 * for the exit hook, then either lets a later request ask again or marks the exit as allowed and
 * quits.
 */
#include "ui/shell/tavrin_app.h"

#include "base/async.h"
#include "runtime/route_lists.h"
#include "services/api_client.h"
#include "services/diagnostic_log.h"
#include "services/region_service.h"
#include "services/support_service.h"
#include "ui/language_provider.h"
#include "ui/shell/guarded.h"
#include "ui/shell/vpn_shell_engine.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include <stdexcept>

namespace tavrin {

namespace {

constexpr auto kEngineProperty = "_tavrin_app";

} // namespace

namespace {

// With an engine handed in, nothing is built; with only a vpn, just the adapter; with neither,
// both. The owners are members declared before _services, so they already exist when its
// initialiser calls this, and the adapter is destroyed before the provider it was built on.
TavrinApp::Services withEngine(TavrinApp::Services services, std::unique_ptr<VpnProvider>& ownVpn,
                               std::unique_ptr<ShellEngine>& ownEngine) {
    if (services.engine)
        return services;
    if (!services.vpn) {
        ownVpn = std::make_unique<VpnProvider>();
        services.vpn = ownVpn.get();
    }
    ownEngine = std::make_unique<VpnShellEngine>(*services.vpn);
    services.engine = ownEngine.get();
    return services;
}

} // namespace

TavrinApp::TavrinApp(Services services, QObject* parent)
    : QObject(parent), _services(withEngine(std::move(services), _ownVpn, _ownEngine)),
      _snackBar(*_services.scheduler) {
    if (!_services.language)
        throw std::invalid_argument("TavrinApp needs the language state");
    if (!_services.quit)
        _services.quit = [] { QCoreApplication::quit(); };

    WindowsExitHook::Options hook;
    // The QPointer goes null with the engine, and a deleted engine then counts as no active
    // tunnel.
    hook.isTunnelActive = [engine = QPointer<ShellEngine>(_services.engine)] {
        return engine && engine->isTunnelActiveForQuit();
    };
    hook.ask = [this] { return _quitPrompt.ask(); };
    if (_services.isPromptSuppressed)
        hook.isPromptSuppressed = _services.isPromptSuppressed;
    else
        hook.isPromptSuppressed = [store = _services.store] {
            return QuitPromptPreference::isSuppressed(*store);
        };
    if (_services.suppressPrompt)
        hook.suppressPrompt = _services.suppressPrompt;
    else
        hook.suppressPrompt = [store = _services.store] { return QuitPromptPreference::suppress(*store); };
    hook.prepareForExit = [engine = _services.engine] { return engine->prepareForExit(); };
    hook.log = [](const QString& text) { DiagnosticLog::logNow(QStringLiteral("exit"), text); };
    hook.prepareTimeout = Millis(6000);
    _exitHook = std::make_unique<WindowsExitHook>(std::move(hook), *_services.scheduler, *_services.clock);

    // Read before changed is connected, so the first signal is compared with the engine as it was
    // handed in. An engine that starts at epoch 3 would otherwise differ from the initial 0 and
    // queue a redirect.
    _lastSessionEpoch = _services.engine->sessionEpoch();
    _wasAuthenticated = _services.engine->isAuthenticated();
    connect(_services.engine, &ShellEngine::changed, this,
            [this] { guarded("engine change", [this] { onEngineChanged(); }); });
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            guarded("lifecycle", [&] { onApplicationStateChanged(state); });
        });
    }
    if (QCoreApplication::instance()) {
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this, [this] {
            guarded("lifecycle", [this] {
                DiagnosticLog::log(QStringLiteral("lifecycle"),
                                   lifecycleLine(Qt::ApplicationHidden, true, engine()->stateName()));
            });
        });
    }
    connect(_services.language, &LanguageProvider::languageChanged, this, [this] {
        guarded("application title", [this] {
            QGuiApplication::setApplicationDisplayName(language()->t(QStringLiteral("app_name")));
        });
    });
    _router.start();
}

TavrinApp::~TavrinApp() {
    // A question still open is answered "stay", so that the exit request waiting on it ends now,
    // while the hook it runs in still exists, instead of staying suspended for ever.
    *_alive = false;
    // This may resume handleExitRequest on the spot; with the flag already cleared, it returns
    // without touching the object.
    _quitPrompt.dismissed();
}

TavrinApp* TavrinApp::create(QQmlEngine* qml, QJSEngine*) {
    auto* app = qobject_cast<TavrinApp*>(qml->property(kEngineProperty).value<QObject*>());
    // A singleton's factory otherwise hands its object to the QML engine, which would delete what
    // C++ owns.
    if (app)
        QJSEngine::setObjectOwnership(app, QJSEngine::CppOwnership);
    return app;
}

void TavrinApp::attachTo(QQmlEngine& qml) {
    qml.setProperty(kEngineProperty, QVariant::fromValue<QObject*>(this));
}

namespace {

// Runs start once, after the next frame of the window that shows item; an item not yet in a window
// waits until it is placed in one. A frame is asked for, so a window at rest still draws one.
void afterFirstFrame(QQuickItem* item, std::function<void()> start) {
    auto waitForFrame = [start](QQuickWindow* window) {
        auto once = std::make_shared<QMetaObject::Connection>();
        *once = QObject::connect(window, &QQuickWindow::frameSwapped, window, [once, start] {
            // Frames may be swapped on a render thread, with this call queued to the window's own
            // thread, so a second call may already be waiting; only the first disconnect succeeds.
            if (!QObject::disconnect(*once))
                return;
            QTimer::singleShot(0, start);
        });
        window->update();
    };
    if (item->window()) {
        waitForFrame(item->window());
        return;
    }
    auto placed = std::make_shared<QMetaObject::Connection>();
    *placed = QObject::connect(item, &QQuickItem::windowChanged, item,
                               [placed, waitForFrame](QQuickWindow* window) {
                                   if (!window)
                                       return;
                                   // Dropped first, so that a later move to another window cannot
                                   // start the work twice.
                                   QObject::disconnect(*placed);
                                   waitForFrame(window);
                               });
}

} // namespace

AppEntryGate* TavrinApp::mountEntryGate(QObject* page) {
    return guarded("mount entry gate", [&]() -> AppEntryGate* {
        auto* gate = new AppEntryGate(*this, page);
        QJSEngine::setObjectOwnership(gate, QJSEngine::CppOwnership);
        _entryGate = gate;
        QPointer<AppEntryGate> guard(gate);
        // By the time the frame comes the page may have taken the gate with it, or the gate may be
        // inactive; in both cases init is not run.
        auto start = [guard] {
            if (guard && guard->isActive())
                startDetached(guard->init(), QStringLiteral("entry gate"));
        };
        if (auto* item = qobject_cast<QQuickItem*>(page))
            afterFirstFrame(item, start);
        else
            QTimer::singleShot(0, this, start);
        return gate;
    });
}

SupportButtonModel* TavrinApp::mountSupportButton(QObject* button) {
    return guarded("mount support button", [&]() -> SupportButtonModel* {
        SupportButtonModel::UnreadCheck check = _services.supportHasUnread;
        if (!check) {
            // Built for the first button that needs it and shared by later ones; the client comes
            // first because the service is constructed on it.
            if (!_support) {
                _supportApi = std::make_unique<ApiClient>();
                _support = std::make_unique<SupportService>(*_supportApi, *_services.clock);
            }
            check = [support = _support.get()] { return support->hasUnread(); };
        }
        auto* model = new SupportButtonModel(std::move(check), *_services.scheduler, button);
        QJSEngine::setObjectOwnership(model, QJSEngine::CppOwnership);
        // Back from the chat: check again.
        connect(&_router, &AppRouter::popped, model, &SupportButtonModel::check);
        return model;
    });
}

void TavrinApp::unregisterEntryGate(AppEntryGate* gate) {
    // If a new page has mounted gate B before gate A unregisters, A's late call must leave B in
    // place.
    if (_entryGate == gate)
        _entryGate = nullptr;
}

bool TavrinApp::hasSelectedLocation() const {
    if (_services.hasSelectedLocation)
        return _services.hasSelectedLocation();
    return RegionService(*_services.store).hasSelectedLocation();
}

bool TavrinApp::autoConnectRequested() const {
    return _services.store->getBool(QLatin1String(kAutoConnectKey)).value_or(false);
}

void TavrinApp::connectIfRequestedFromTile() {
    if (QuickTileService::openedFromTile())
        engine()->requestConnect();
}

void TavrinApp::onEngineChanged() {
    const int epoch = engine()->sessionEpoch();
    const bool authenticated = engine()->isAuthenticated();
    // Only the step from signed in to signed out counts, so a user who was not signed in before
    // causes no redirect by this test.
    const bool signedOut = _wasAuthenticated && !authenticated;
    const bool epochMoved = epoch != _lastSessionEpoch;
    _lastSessionEpoch = epoch;
    _wasAuthenticated = authenticated;
    // One event may bring several signals. If the epoch goes from 4 to 5 and the sign-in state
    // drops in a second signal, the first queues the redirect and the second finds the flag set.
    // Queuing also lets the engine finish its emission before the router moves.
    if ((epochMoved || signedOut) && !_redirectScheduled) {
        _redirectScheduled = true;
        QMetaObject::invokeMethod(
            this, [this] { guarded("sign-in redirect", [this] { redirectToLoginIfNeeded(); }); },
            Qt::QueuedConnection);
    }
}

void TavrinApp::redirectToLoginIfNeeded() {
    // Cleared before the early returns, or one skipped redirect would block all later ones.
    _redirectScheduled = false;
    // Read afresh, since the user may have signed in between the queuing and this call.
    if (engine()->isAuthenticated())
        return;
    const QString top = _router.topName();
    if (top == QLatin1String(AppRouter::kLogin))
        return;
    if (top == QLatin1String(AppRouter::kEntry) && _entryGate && _entryGate->showsLoginWhenSignedOut())
        return;
    _router.pushAndRemoveAll(QLatin1String(AppRouter::kLogin));
}

// terminating wins over state. Active with the state name "connected" gives "app -> активен
// (vpn=connected)"; inactive and hidden give an empty string, which onApplicationStateChanged does
// not log.
QString TavrinApp::lifecycleLine(Qt::ApplicationState state, bool terminating, const QString& vpnState) {
    QString word;
    if (terminating)
        word = QStringLiteral("завершение");
    else if (state == Qt::ApplicationActive)
        word = QStringLiteral("активен");
    else if (state == Qt::ApplicationSuspended)
        word = QStringLiteral("фон");
    else
        return {};
    return QStringLiteral("app -> ") + word + QStringLiteral(" (vpn=") + vpnState + QLatin1Char(')');
}

void TavrinApp::onApplicationStateChanged(Qt::ApplicationState state) {
    const QString line = lifecycleLine(state, false, engine()->stateName());
    if (!line.isEmpty())
        DiagnosticLog::log(QStringLiteral("lifecycle"), line);
    if (state == Qt::ApplicationActive)
        connectIfRequestedFromTile();
}

bool TavrinApp::closeRequested() {
    return guarded("close request", [this] {
        if (_exitAllowed)
            return true;
        if (!_exitRequestRunning) {
            // Set before the start: a coroutine that never has to wait can run to its end inside
            // the call below and clear the flag, and setting it afterwards would then leave it set
            // for good.
            _exitRequestRunning = true;
            startDetached(handleExitRequest(), QStringLiteral("exit request"));
        }
        return false;
    });
}

QCoro::Task<void> TavrinApp::handleExitRequest() {
    // The copy lives in the coroutine's frame, so it can still be read after the object is gone.
    const std::shared_ptr<bool> alive = _alive;
    ExitResponse response = ExitResponse::exit;
    try {
        response = co_await _exitHook->onExitRequested();
    } catch (...) {
        // The hook answers exit whatever the preparation did; a failure of the hook itself still
        // lets the user leave.
        recordEdgeFailure("exit request", std::current_exception());
    }
    if (!*alive)
        co_return;
    // After a cancel, this lets the next close request ask again.
    _exitRequestRunning = false;
    if (response == ExitResponse::cancel)
        co_return;
    // Set before the quit, because in Qt 6 the default quit() first asks the windows to close, and
    // a close that closeRequested still refused would cancel it.
    _exitAllowed = true;
    emit exitApproved();
    _services.quit();
}

} // namespace tavrin
