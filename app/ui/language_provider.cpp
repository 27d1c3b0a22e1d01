/*
 * Keeps one current language code and derives texts, digits and writing direction from it at call
 * time, so nothing has to be refreshed when the code is replaced. load() and setLanguage() put the
 * new code in place before they emit languageChanged, so a listener that reads back sees the new
 * language. The location and server name lookups both end in t(), and localizedLocation() also
 * uses its habit of handing back an unknown key to notice that no text exists.
 */
#include "ui/language_provider.h"

#include "models/message_keys.h"
#include "ui/translation_table.h"

#include <QDebug>
#include <QScopeGuard>

namespace tavrin {

namespace {

// "  New-York " -> "new_york"; empty when nothing of a to z or 0 to 9 is left.
QString locationWord(const QString& text) {
    const QString lower = text.trimmed().toLower();
    QString word;
    // A run of other characters only sets this flag, so it gives a single underscore and none at
    // either end. Accented letters count as separators too: "São Paulo" becomes "s_o_paulo".
    bool pendingSeparator = false;
    for (const QChar c : lower) {
        if ((c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9')) {
            if (pendingSeparator && !word.isEmpty())
                word.append(u'_');
            pendingSeparator = false;
            word.append(c);
        } else {
            pendingSeparator = true;
        }
    }
    return word;
}

} // namespace

LanguageProvider::LanguageProvider(PreferenceStore& store, QObject* parent)
    : QObject(parent), _store(&store), _language(QString::fromLatin1(TranslationTable::kFallbackLanguage)) {}

bool LanguageProvider::isRtl() const {
    // Persian is the one code laid out right to left; any other code, even one without texts,
    // reads left to right.
    return _language == QLatin1String(TranslationTable::kPersianLanguage);
}

Qt::LayoutDirection LanguageProvider::textDirection() const {
    return isRtl() ? Qt::RightToLeft : Qt::LeftToRight;
}

void LanguageProvider::load() {
    _language = _store->getString(QLatin1String(kLanguageKey))
                    .value_or(QString::fromLatin1(TranslationTable::kFallbackLanguage));
    emit languageChanged();
}

bool LanguageProvider::setLanguage(const QString& code) {
    _language = code;
    // Listeners follow the new code whether or not it could be stored.
    const auto notify = qScopeGuard([this] { emit languageChanged(); });
    try {
        _store->setString(QLatin1String(kLanguageKey), code);
        return true;
    } catch (const PreferenceStoreError& e) {
        qWarning().noquote() << "language choice not stored:" << e.message();
        return false;
    }
}

QString LanguageProvider::t(const QString& key) const {
    // Dereferenced below without a check, so the table must hold texts for the fallback language.
    const auto* fallback = TranslationTable::texts(QString::fromLatin1(TranslationTable::kFallbackLanguage));
    const auto* current = TranslationTable::texts(_language);
    if (current) {
        const auto found = current->constFind(key);
        if (found != current->cend())
            return found.value();
    }
    return fallback->value(key, key);
}

QString LanguageProvider::localizedDigits(qint64 number) const {
    QString text = QString::number(number);
    if (_language != QLatin1String(TranslationTable::kPersianLanguage))
        return text;
    for (QChar& c : text) {
        // The Persian digits lie in sequence from U+06F0, so '7' becomes U+06F7. A minus sign is
        // left as it is.
        if (c >= u'0' && c <= u'9')
            c = QChar(char16_t(0x06F0 + (c.unicode() - u'0')));
    }
    return text;
}

QString LanguageProvider::localizedLocation(const QString& text) const {
    if (text.startsWith(QLatin1String("servers_")) || text.startsWith(QLatin1String("server_")))
        return t(text);
    const QString word = locationWord(text);
    if (word.isEmpty())
        return text;
    // "New York" is looked up as "server_location_new_york". Getting the key itself back means
    // neither language has a text, and the label is returned with its own case and spacing.
    const QString key = QStringLiteral("server_location_") + word;
    const QString found = t(key);
    return found == key ? text : found;
}

QString LanguageProvider::localizedServerName(qint64 number) const {
    return t(message_keys::kServersServerN).replace(QLatin1String("{n}"), localizedDigits(number));
}

} // namespace tavrin
