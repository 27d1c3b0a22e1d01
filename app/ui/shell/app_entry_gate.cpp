/*
 * Works out the root page from the engine's signed-in state and the gate's own flags, and signals
 * only when the outcome differs from the last one reported. init() settles the flags: it tries the
 * cached session, then the full login if that fails, and ends loading through rebuild(). A restore
 * can outlast the gate or its place in the navigator, so the code after each wait checks a guarded
 * pointer, _active or both.
 */
#include "ui/shell/app_entry_gate.h"

#include "base/async.h"
#include "ui/shell/guarded.h"
#include "ui/shell/shell_engine.h"
#include "ui/shell/tavrin_app.h"

namespace tavrin {

namespace {

// The engine promises that its restores never fail; one that does anyway counts as signed out, so the
// gate never stays on the loading screen.
QCoro::Task<bool> restore(QCoro::Task<bool> task, const char* label) {
    try {
        co_return co_await std::move(task);
    } catch (...) {
        recordEdgeFailure(label, std::current_exception());
        co_return false;
    }
}

} // namespace

AppEntryGate::AppEntryGate(TavrinApp& app, QObject* parent)
    : QObject(parent), _app(&app), _engine(app.engine()) {
    // Taken before connecting, so the first notification is compared with the real starting state.
    _lastShown = shown();
    // The engine notifies on every change of its state; the page is rebuilt only when what it shows
    // changes, so a screen that makes the engine notify while it is built does not rebuild itself.
    QObject::connect(_engine, &ShellEngine::changed, this, &AppEntryGate::notifyIfChanged);
}

AppEntryGate::~AppEntryGate() {
    _app->unregisterEntryGate(this);
}

AppEntryGate::Page AppEntryGate::page() const {
    const bool authenticated = _engine->isAuthenticated();
    if (_loading)
        return Page::Loading;
    // A signed-in user skips the location screen even when no location was ever chosen.
    if (!_locationChosen && !authenticated)
        return Page::Location;
    // If no restore was tried, the engine's state alone decides. After a tried one _signedIn must
    // hold too: rebuild(true, false) leads to Login even while the engine still reports a session.
    if ((!_autoLoginTried || _signedIn) && authenticated)
        return Page::Main;
    return Page::Login;
}

AppEntryGate::Shown AppEntryGate::shown() const {
    return Shown{page(), _loading, showsLoginWhenSignedOut(), _active};
}

void AppEntryGate::notifyIfChanged() {
    const Shown now = shown();
    if (now == _lastShown)
        return;
    _lastShown = now;
    emit pageChanged();
}

void AppEntryGate::rebuild(bool tried, bool signedIn) {
    if (!_active)
        return;
    _autoLoginTried = tried;
    _signedIn = signedIn;
    _loading = false;
    notifyIfChanged();
}

void AppEntryGate::deactivate() {
    guarded("entry gate removed", [this] {
        if (!_active)
            return;
        _active = false;
        QObject::disconnect(_engine, &ShellEngine::changed, this, &AppEntryGate::notifyIfChanged);
        _app->unregisterEntryGate(this);
        // _active is part of what is compared, so this still emits once although the engine is no
        // longer followed.
        notifyIfChanged();
    });
}

QCoro::Task<void> AppEntryGate::init() {
    QPointer<AppEntryGate> self(this);
    ShellEngine* engine = _engine;
    _locationChosen = _app->hasSelectedLocation();
    bool tried = false;
    bool ok = true;
    if (!engine->isAuthenticated()) {
        tried = true;
        ok = co_await restore(engine->tryCachedAutoLogin(), "cached auto-login");
        if (ok) {
            // A cached session shows the main page at once; the slower login then runs behind it
            // and matters only if it fails.
            if (self && self->_active) {
                rebuild(true, true);
                startDetached(refreshCachedSession(), QStringLiteral("refresh cached session"));
                autoConnectIfRequested();
            }
            co_return;
        }
        if (!self)
            co_return;
        ok = co_await restore(engine->tryAutoLogin(), "auto-login");
        if (!self)
            co_return;
    }
    // The gate still exists here, since each wait above was followed by a check, but it may have
    // been deactivated meanwhile.
    if (!_active)
        co_return;
    autoConnectIfRequested();
    rebuild(tried, ok);
    _app->connectIfRequestedFromTile();
}

QCoro::Task<void> AppEntryGate::refreshCachedSession() {
    QPointer<AppEntryGate> self(this);
    const bool ok = co_await restore(_engine->tryAutoLogin(), "auto-login after a cached start");
    // Success changes nothing on screen; failure replaces the main page with the sign-in page,
    // unless the gate is inactive, which rebuild() checks.
    if (!ok && self)
        rebuild(true, false);
}

void AppEntryGate::autoConnectIfRequested() {
    if (_engine->isAuthenticated() && _app->autoConnectRequested())
        _engine->requestConnectAtStart();
}

void AppEntryGate::locationDone() {
    guarded("location chosen", [this] {
        if (!_active)
            return;
        _locationChosen = true;
        notifyIfChanged();
    });
}

} // namespace tavrin
