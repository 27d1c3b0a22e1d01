#pragma once

// The application object: the root of the screen tree. It owns the navigator's routes, the quit
// question and the snack bar, wires the window's close request to the exit hook, sends the user to
// sign-in when the server ends the session or the user signs out, and logs lifecycle changes. QML reads
// it as the singleton TavrinApp of the module; the language state is handed in, and so is the engine in
// tests. Without one it serves the real VpnProvider through its ShellEngine adapter, the only engine
// that QML reads.

#include "base/clock.h"
#include "engine/vpn_provider.h"
#include "runtime/windows_exit_hook.h"
#include "services/preference_store.h"
#include "ui/controls/snack_bar.h"
#include "ui/controls/support_button_model.h"
#include "ui/shell/app_entry_gate.h"
#include "ui/shell/app_router.h"
#include "ui/shell/quit_prompt.h"
#include "ui/shell/shell_engine.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

class QQmlEngine;
class QJSEngine;
class QQuickWindow;

namespace tavrin {

class ApiClient;
class LanguageProvider;
class SupportService;

class TavrinApp : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(tavrin::ShellEngine* engine READ engine CONSTANT)
    Q_PROPERTY(tavrin::LanguageProvider* language READ language CONSTANT)
    Q_PROPERTY(tavrin::AppRouter* router READ router CONSTANT)
    Q_PROPERTY(tavrin::QuitPrompt* quitPrompt READ quitPrompt CONSTANT)
    Q_PROPERTY(tavrin::AppSnackBar* snackBar READ snackBar CONSTANT)

public:
    static constexpr auto kAutoConnectKey = "auto_connect";

    struct Services {
        // What the shell drives. When absent, the shell serves vpn; when that is absent too, the
        // application builds the real VpnProvider with its production collaborators and owns it.
        ShellEngine* engine = nullptr;
        VpnProvider* vpn = nullptr;
        LanguageProvider* language = nullptr;
        PreferenceStore* store = &PreferenceStore::instance();
        // RegionService::hasSelectedLocation over store when empty.
        std::function<bool()> hasSelectedLocation;
        // Ends the application once the exit hook has answered exit.
        std::function<void()> quit;
        Scheduler* scheduler = &systemScheduler();
        const Clock* clock = &systemClock();
        // Whether support has a reply the user has not seen; empty: the support service over a
        // session-less API client of its own.
        std::function<QCoro::Task<bool>()> supportHasUnread;
        // Overrides of the exit hook's preference access (tests).
        std::function<QCoro::Task<bool>()> isPromptSuppressed;
        std::function<QCoro::Task<void>()> suppressPrompt;
    };

    explicit TavrinApp(Services services, QObject* parent = nullptr);
    ~TavrinApp() override;

    // The instance a QML engine serves as the singleton; set with attachTo before loading.
    static TavrinApp* create(QQmlEngine* qml, QJSEngine* js);
    void attachTo(QQmlEngine& qml);

    ShellEngine* engine() const { return _services.engine; }
    // The real engine behind engine(); null when a test hands in only a fake shell engine.
    VpnProvider* vpn() const { return _services.vpn; }
    LanguageProvider* language() const { return _services.language; }
    AppRouter* router() { return &_router; }
    QuitPrompt* quitPrompt() { return &_quitPrompt; }
    AppSnackBar* snackBar() { return &_snackBar; }
    WindowsExitHook& exitHook() { return *_exitHook; }

    // The entry route's page makes its gate here (owned by page); the gate starts after the first frame
    // of the window that shows the page, whichever window that is.
    Q_INVOKABLE tavrin::AppEntryGate* mountEntryGate(QObject* page);
    void unregisterEntryGate(AppEntryGate* gate);
    // A support button's unread mark (owned by the button).
    Q_INVOKABLE tavrin::SupportButtonModel* mountSupportButton(QObject* button);
    AppEntryGate* entryGate() const { return _entryGate; }

    // The window's close request: false (keep the window) while the exit hook decides; once it has
    // answered exit the application quits, and a later close is accepted.
    Q_INVOKABLE bool closeRequested();

    bool hasSelectedLocation() const;
    bool autoConnectRequested() const;
    void connectIfRequestedFromTile();

    // The lifecycle line for a change to state; empty for states that write none.
    static QString lifecycleLine(Qt::ApplicationState state, bool terminating, const QString& vpnState);

signals:
    // The exit hook answered exit.
    void exitApproved();

private:
    void onEngineChanged();
    void redirectToLoginIfNeeded();
    void onApplicationStateChanged(Qt::ApplicationState state);
    QCoro::Task<void> handleExitRequest();

    // Declared before _services: what the application built for itself outlives what points at it.
    std::unique_ptr<VpnProvider> _ownVpn;
    std::unique_ptr<ShellEngine> _ownEngine;
    Services _services;
    AppRouter _router;
    QuitPrompt _quitPrompt;
    AppSnackBar _snackBar;
    std::unique_ptr<WindowsExitHook> _exitHook;
    std::unique_ptr<ApiClient> _supportApi;
    std::unique_ptr<SupportService> _support;
    QPointer<AppEntryGate> _entryGate;
    int _lastSessionEpoch = 0;
    bool _wasAuthenticated = false;
    bool _redirectScheduled = false;
    bool _exitRequestRunning = false;
    bool _exitAllowed = false;
    // Cleared first in the destructor; work that outlives a wait checks it.
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tavrin
