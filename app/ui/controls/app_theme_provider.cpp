/*
 * Stores the dark choice under both keys before signalling, so listeners run after the writes.
 */
#include "ui/controls/app_theme_provider.h"

namespace tavrin {

void AppThemeProvider::load() {
    _store->setString(QLatin1String(kThemeModeKey), QStringLiteral("dark"));
    _store->setBool(QLatin1String(kDarkThemeKey), true);
    emit changed();
}

} // namespace tavrin
