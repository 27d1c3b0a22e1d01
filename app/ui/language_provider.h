#pragma once

// The application-wide language state: the current language code, lookups of display texts in it,
// its writing direction and digits. One per process; QML reads it as a context object, and its
// bindings depend on `language` so that every page follows a change.

#include "services/preference_store.h"

#include <QObject>
#include <QString>

namespace tavrin {

class LanguageProvider : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString language READ language NOTIFY languageChanged)
    Q_PROPERTY(bool isRtl READ isRtl NOTIFY languageChanged)
    Q_PROPERTY(Qt::LayoutDirection textDirection READ textDirection NOTIFY languageChanged)

public:
    static constexpr auto kLanguageKey = "app_language";

    // Starts in the fallback language until load() has read the stored choice.
    explicit LanguageProvider(PreferenceStore& store = PreferenceStore::instance(),
                              QObject* parent = nullptr);

    QString language() const { return _language; }
    bool isRtl() const;
    Qt::LayoutDirection textDirection() const;

    // Makes the stored code current (the fallback language when none is stored), also a code the
    // table has no texts for, and notifies.
    Q_INVOKABLE void load();
    // Makes code current at once, stores it and notifies. The change holds for this run even when it
    // cannot be stored; that case is logged and yields false.
    Q_INVOKABLE bool setLanguage(const QString& code);

    // The key's text in the current language, else in the fallback language, else the key itself.
    Q_INVOKABLE QString t(const QString& key) const;
    // Decimal digits, as Persian digits in Persian.
    Q_INVOKABLE QString localizedDigits(qint64 number) const;
    // A location key ("server_..." or "servers_...") or a location label such as "Helsinki" as display
    // text; a label the table does not know is returned unchanged.
    Q_INVOKABLE QString localizedLocation(const QString& text) const;
    // "Server {n}" with the number in the current language's digits.
    Q_INVOKABLE QString localizedServerName(qint64 number) const;

signals:
    void languageChanged();

private:
    PreferenceStore* _store;
    QString _language;
};

} // namespace tavrin
