#include "ui/screens/screen_view_model.h"

#include "ui/shell/guarded.h"

namespace tavrin {

void ScreenViewModel::setVpn(VpnProvider* vpn) {
    if (_vpn == vpn)
        return;
    QObject::disconnect(_vpnConnection);
    _vpn = vpn;
    if (_vpn)
        _vpnConnection = QObject::connect(_vpn, &VpnProvider::changed, this,
                                          [this] { guarded("screen engine change", [this] { refresh(); }); });
    refresh();
}

void ScreenViewModel::setLanguage(LanguageProvider* language) {
    if (_language == language)
        return;
    QObject::disconnect(_languageConnection);
    _language = language;
    if (_language)
        _languageConnection = QObject::connect(_language, &LanguageProvider::languageChanged, this, [this] {
            guarded("screen language change", [this] { refresh(); });
        });
    refresh();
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

} // namespace tavrin
