#pragma once

// What every screen's view model binds to: the engine, the language state and the snack bar, set from
// QML. `changed` follows the engine's and the language's notifications; a screen refines what it does
// on them.

#include "engine/vpn_provider.h"
#include "ui/controls/snack_bar.h"
#include "ui/language_provider.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace tavrin {

class ScreenViewModel : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(tavrin::VpnProvider* vpn READ vpn WRITE setVpn NOTIFY changed)
    Q_PROPERTY(tavrin::LanguageProvider* language READ language WRITE setLanguage NOTIFY changed)
    Q_PROPERTY(tavrin::AppSnackBar* snackBar READ snackBar WRITE setSnackBar NOTIFY changed)

public:
    using QObject::QObject;

    VpnProvider* vpn() const { return _vpn; }
    void setVpn(VpnProvider* vpn);
    LanguageProvider* language() const { return _language; }
    void setLanguage(LanguageProvider* language);
    AppSnackBar* snackBar() const { return _snackBar; }
    void setSnackBar(AppSnackBar* snackBar);

signals:
    void changed();

protected:
    // The text of key in the current language; the key itself without a language state.
    QString t(const QString& key) const;
    // Called when the engine or the language notifies (and when either is set); emits changed.
    virtual void refresh() { emit changed(); }

    QPointer<VpnProvider> _vpn;
    QPointer<LanguageProvider> _language;
    QPointer<AppSnackBar> _snackBar;

private:
    QMetaObject::Connection _vpnConnection;
    QMetaObject::Connection _languageConnection;
};

} // namespace tavrin
