#pragma once

// What every screen's view model binds to, set from QML: the engine (through its one face, ShellEngine),
// the router, the language state and the snack bar. `changed` follows the engine's and the language's
// notifications; a screen refines what it does on them.

#include "ui/controls/snack_bar.h"
#include "ui/language_provider.h"
#include "ui/shell/app_router.h"
#include "ui/shell/shell_engine.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

class ScreenViewModel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(tavrin::ShellEngine* engine READ engine WRITE setEngine NOTIFY changed)
    Q_PROPERTY(tavrin::AppRouter* router READ router WRITE setRouter NOTIFY changed)
    Q_PROPERTY(tavrin::LanguageProvider* language READ language WRITE setLanguage NOTIFY changed)
    Q_PROPERTY(tavrin::AppSnackBar* snackBar READ snackBar WRITE setSnackBar NOTIFY changed)

public:
    using QObject::QObject;

    ShellEngine* engine() const { return _engine; }
    void setEngine(ShellEngine* engine);
    AppRouter* router() const { return _router; }
    void setRouter(AppRouter* router);
    LanguageProvider* language() const { return _language; }
    void setLanguage(LanguageProvider* language);
    AppSnackBar* snackBar() const { return _snackBar; }
    void setSnackBar(AppSnackBar* snackBar);

signals:
    void changed();

protected:
    // The text of key in the current language; the key itself without a language state.
    QString t(const QString& key) const;
    // Shows text on the snack bar, when there is one.
    void showSnack(const QString& text, bool isError = false) const;
    // Called when the engine or the language notifies (and when one is set); emits changed.
    virtual void refresh() { emit changed(); }

    QPointer<ShellEngine> _engine;
    QPointer<AppRouter> _router;
    QPointer<LanguageProvider> _language;
    QPointer<AppSnackBar> _snackBar;

private:
    // Follows source's notifier in place of what connection followed; then refreshes.
    template <typename Source, typename Signal>
    void follow(QPointer<Source>& field, Source* source, Signal signal, QMetaObject::Connection& connection,
                const char* what);

    QMetaObject::Connection _engineConnection;
    QMetaObject::Connection _languageConnection;
};

} // namespace tavrin
