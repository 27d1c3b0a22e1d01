/*
 * Swaps the objects a screen works with and announces each swap: through refresh() for the engine
 * and the language, which are also followed for later changes, and by emitting changed directly
 * for the router and the snack bar.
 */
#include "ui/screens/screen_view_model.h"

#include "ui/shell/guarded.h"

namespace tavrin {

template <typename Source, typename Signal>
void ScreenViewModel::follow(QPointer<Source>& field, Source* source, Signal signal,
                             QMetaObject::Connection& connection, const char* what) {
    if (field == source)
        return;
    // The old source must be let go first, or its notifications would still refresh the screen; a
    // connection that was never made is disconnected without effect.
    QObject::disconnect(connection);
    field = source;
    // what is kept as a bare pointer, so callers must pass text that outlives the connection, as
    // the string literals below do.
    if (source)
        connection =
            QObject::connect(source, signal, this, [this, what] { guarded(what, [this] { refresh(); }); });
    refresh();
}

void ScreenViewModel::setEngine(ShellEngine* engine) {
    follow(_engine, engine, &ShellEngine::changed, _engineConnection, "screen engine change");
}

void ScreenViewModel::setLanguage(LanguageProvider* language) {
    follow(_language, language, &LanguageProvider::languageChanged, _languageConnection,
           "screen language change");
}

void ScreenViewModel::setRouter(AppRouter* router) {
    if (_router == router)
        return;
    _router = router;
    emit changed();
}

void ScreenViewModel::setSnackBar(AppSnackBar* snackBar) {
    if (_snackBar == snackBar)
        return;
    _snackBar = snackBar;
    emit changed();
}

QString ScreenViewModel::t(const QString& key) const {
    return _language ? _language->t(key) : key;
}

void ScreenViewModel::showSnack(const QString& text, bool isError) const {
    if (_snackBar)
        _snackBar->show(text, isError);
}

} // namespace tavrin
