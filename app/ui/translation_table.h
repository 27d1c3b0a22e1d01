#pragma once

// Every text the application shows, in each supported language, compiled in. Screens and the values
// other subsystems hand to them carry keys; LanguageProvider turns them into text.

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

namespace tavrin {

struct SupportedLanguage {
    QString code;
    // The key of the language's own display name.
    QString labelKey;
};

class TranslationTable {
public:
    // The default language and the one every lookup falls back to.
    static constexpr auto kFallbackLanguage = "ru";
    // Persian: the only language written right to left, and the only one with digits of its own.
    static constexpr auto kPersianLanguage = "fa";

    // In the order a language choice lists them: ru, en, zh, fa.
    static const QList<SupportedLanguage>& languages();
    // The texts of one language by key; null for a code the table has no texts for.
    static const QHash<QString, QString>* texts(const QString& code);
    // Every key, in table order; each language has a text for each of them.
    static const QStringList& keys();
};

} // namespace tavrin
