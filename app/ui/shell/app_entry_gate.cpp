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
    QObject::connect(_engine, &ShellEngine::changed, this, &AppEntryGate::pageChanged);
}

AppEntryGate::~AppEntryGate() {
    _app->unregisterEntryGate(this);
}

AppEntryGate::Page AppEntryGate::page() const {
    const bool authenticated = _engine->isAuthenticated();
    if (_loading)
        return Page::Loading;
    if (!_locationChosen && !authenticated)
        return Page::Location;
    if ((!_autoLoginTried || _signedIn) && authenticated)
        return Page::Main;
    return Page::Login;
}

void AppEntryGate::rebuild(bool tried, bool signedIn) {
    _autoLoginTried = tried;
    _signedIn = signedIn;
    _loading = false;
    emit pageChanged();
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
            if (self) {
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
    autoConnectIfRequested();
    rebuild(tried, ok);
    _app->connectIfRequestedFromTile();
}

QCoro::Task<void> AppEntryGate::refreshCachedSession() {
    QPointer<AppEntryGate> self(this);
    const bool ok = co_await restore(_engine->tryAutoLogin(), "auto-login after a cached start");
    if (!ok && self)
        rebuild(true, false);
}

void AppEntryGate::autoConnectIfRequested() {
    if (_engine->isAuthenticated() && _app->autoConnectRequested())
        _engine->requestConnect();
}

void AppEntryGate::locationDone() {
    guarded("location chosen", [this] {
        _locationChosen = true;
        emit pageChanged();
    });
}

} // namespace tavrin
