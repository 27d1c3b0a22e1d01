#pragma once

// The theme state. The application always shows its one dark theme; this object only records that
// choice in the preferences, which nothing reads.

#include "services/preference_store.h"

#include <QObject>

namespace tavrin {

class AppThemeProvider : public QObject {
    Q_OBJECT

public:
    static constexpr auto kThemeModeKey = "theme_mode";
    static constexpr auto kDarkThemeKey = "dark_theme";

    explicit AppThemeProvider(PreferenceStore& store = PreferenceStore::instance(), QObject* parent = nullptr)
        : QObject(parent), _store(&store) {}

    // Writes "theme_mode" = "dark" and "dark_theme" = true, then notifies. A failed write is left to
    // the caller, like every preference write of the language state.
    void load();

signals:
    void changed();

private:
    PreferenceStore* _store;
};

} // namespace tavrin
