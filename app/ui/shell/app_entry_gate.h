#pragma once

// The entry gate: the root route's page. After the window's first frame it restores the saved session
// (offline first, then online) and then shows the loading screen, the first-run location screen, the
// main navigation or the sign-in screen, re-deciding whenever the engine notifies.

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

namespace tavrin {

class ShellEngine;
class TavrinApp;

class AppEntryGate : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by TavrinApp.mountEntryGate")
    Q_PROPERTY(Page page READ page NOTIFY pageChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY pageChanged)
    Q_PROPERTY(bool showsLoginWhenSignedOut READ showsLoginWhenSignedOut NOTIFY pageChanged)
    // False once the gate's page has left the navigator: it then builds nothing.
    Q_PROPERTY(bool active READ isActive NOTIFY pageChanged)

public:
    enum class Page { Loading, Location, Main, Login };
    Q_ENUM(Page)

    AppEntryGate(TavrinApp& app, QObject* parent);
    ~AppEntryGate() override;

    Page page() const;
    bool loading() const { return _loading; }
    bool signedIn() const { return _signedIn; }
    bool locationChosen() const { return _locationChosen; }
    // The gate itself shows the sign-in screen as soon as nobody is signed in.
    bool showsLoginWhenSignedOut() const { return !_loading && _locationChosen; }

    // The start-up sequence; the application object runs it once, after the first frame.
    QCoro::Task<void> init();
    // The location screen's completion.
    Q_INVOKABLE void locationDone();
    // The gate's page has been removed from the navigator: stop following the engine and stop
    // registering as the shown gate; a restore still running ends without effect.
    Q_INVOKABLE void deactivate();
    bool isActive() const { return _active; }

signals:
    void pageChanged();

private:
    // What the page shows and its getters read; pageChanged is emitted only when it differs.
    struct Shown {
        Page page;
        bool loading;
        bool showsLogin;
        bool active;
        bool operator==(const Shown&) const = default;
    };
    Shown shown() const;
    void notifyIfChanged();
    void rebuild(bool tried, bool signedIn);
    QCoro::Task<void> refreshCachedSession();
    void autoConnectIfRequested();

    TavrinApp* _app;
    ShellEngine* _engine;
    bool _loading = true;
    bool _autoLoginTried = false;
    bool _signedIn = false;
    bool _locationChosen = false;
    bool _active = true;
    Shown _lastShown{};
};

} // namespace tavrin
