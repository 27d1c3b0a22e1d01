/*
 * Checks the translation table and the language provider over it, with the table read directly for
 * completeness and the provider asked for what a screen would show. The table tests walk the keys
 * and languages that the table itself lists, so a new entry is covered without touching them. The
 * provider tests go through a preference store in a temporary directory, made anew before each
 * run, and pin lookup with its fallbacks, direction, digits and locations. The last tests follow a
 * language choice into the store and back, including a store that cannot be written.
 */
#include "models/message_keys.h"
#include "ui/language_provider.h"
#include "ui/translation_table.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace tavrin;

namespace {

// Collects the distinct {name} marks of a text, so that two texts can be compared whatever their
// word order or repeats: "Could not send ({code})" gives the one entry "{code}", and a text
// without marks gives an empty set. Only lowercase Latin letters count as a name; a mark such as
// {n1} or {Code} would go unnoticed here.
QSet<QString> placeholders(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("\\{[a-z]+\\}"));
    QSet<QString> found;
    for (auto it = pattern.globalMatch(text); it.hasNext();)
        found.insert(it.next().captured());
    return found;
}

// Decodes a narrow literal as UTF-8. With the parenthesis this is a call; u"ru" and u':' elsewhere
// are UTF-16 literals and have nothing to do with it.
QString u(const char* text) {
    return QString::fromUtf8(text);
}

} // namespace

// Qt Test runs the private slots as tests, and a slot whose name ends in _data supplies the rows
// for the test of the same name, so the two must be renamed together. Column names and types must
// also match the QFETCH lines.
class TranslationsTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    // Declared after _dir, so it is destroyed before the directory that holds its file. Providers
    // get it by reference, which is why they stay local to a test.
    std::unique_ptr<PreferenceStore> _store;

    QString storePath() const { return _dir->filePath(PreferenceStore::kFileName); }
    // A provider over a fresh store, switched to language (none: left at the start language).
    std::unique_ptr<LanguageProvider> provider(const QString& language = {}) {
        auto p = std::make_unique<LanguageProvider>(*_store);
        // Null and empty differ here: the default argument is null and skips the switch, while the
        // "" of the "empty language" row is empty but not null, so it does reach setLanguage.
        if (!language.isNull())
            p->setLanguage(language);
        return p;
    }

private slots:
    // Runs before each data row too, not just once per test, so a language stored by one row
    // cannot become the start state of the next.
    void init() {
        _dir = std::make_unique<QTemporaryDir>();
        // A failed check here makes Qt Test skip the test function, so nothing runs against a
        // missing directory.
        QVERIFY(_dir->isValid());
        _store = std::make_unique<PreferenceStore>(storePath());
    }

    void everyKeyHasUsableTextInEveryLanguage_data() {
        QTest::addColumn<QString>("key");
        // One row per key, so a failure names its key and the other keys are still checked. newRow
        // copies the tag, which lets the temporary behind qPrintable go.
        for (const QString& key : TranslationTable::keys())
            QTest::newRow(qPrintable(key)) << key;
    }
    void everyKeyHasUsableTextInEveryLanguage() {
        QFETCH(QString, key);
        // Lowercase words or digits joined by single underscores: "status_connecting" passes,
        // "status__connecting" and "_status" do not. The one uppercase key is let through by name.
        static const QRegularExpression keyForm(QStringLiteral("^[a-z0-9]+(_[a-z0-9]+)*$"));
        QVERIFY2(keyForm.match(key).hasMatch() || key == u"XIAOMI_DEVICE", qPrintable(key));
        // Russian is the reference for the placeholders. A key it lacks gives an empty string here
        // and is reported by the loop, as "ru" is among the languages.
        const QString russian = TranslationTable::texts(QStringLiteral("ru"))->value(key);
        for (const SupportedLanguage& language : TranslationTable::languages()) {
            const auto* texts = TranslationTable::texts(language.code);
            // Asked before value(), which answers an empty string for an absent key and would make
            // a missing text look like a blank one.
            QVERIFY2(texts && texts->contains(key), qPrintable(language.code));
            const QString text = texts->value(key);
            QVERIFY2(!text.trimmed().isEmpty(), qPrintable(language.code));
            // Line breaks are real ones, and each language keeps the placeholders the screens replace.
            QVERIFY2(!text.contains(QLatin1String("\\n")), qPrintable(language.code));
            // Fails both for a lost placeholder and for an added one. Two texts with none compare
            // equal.
            QCOMPARE(placeholders(text), placeholders(russian));
            // A Russian text copied into another language's column.
            static const QRegularExpression cyrillic(QStringLiteral("[\\x{0400}-\\x{04FF}]"));
            // Judged by script, so one Cyrillic letter is enough to fail. Latin text has to stay
            // allowed in every column: the Persian app name is "Tavrin".
            if (language.code != u"ru")
                QVERIFY2(!cyrillic.match(text).hasMatch(), qPrintable(language.code));
        }
    }

    // Every key that C++ hands to the screens, and the keys reached otherwise: the states the table keeps,
    // the location words the provider turns into keys, the screens' own texts.
    void keysSetElsewhereAreInTheTable() {
        const auto& table = TranslationTable::keys();
        for (const QLatin1String key : message_keys::kAll)
            QVERIFY2(table.contains(key), qPrintable(QString(key)));
        const QStringList keys{"status_connected",
                               "status_connecting",
                               "status_disconnecting",
                               "status_recovering",
                               "status_switch_failed_still_connected",
                               "status_error",
                               "status_disconnected",
                               "error_update_required",
                               "server_location_netherlands",
                               "server_location_helsinki",
                               "server_location_amsterdam",
                               "consent_body",
                               "privacy_collect_text",
                               "XIAOMI_DEVICE"};
        for (const QString& key : keys)
            QVERIFY2(table.contains(key), qPrintable(key));
        // Pins the codes, their label keys and their order in one comparison, so adding, removing
        // or moving a language means updating this list.
        QStringList labels;
        for (const SupportedLanguage& language : TranslationTable::languages())
            labels << language.code + u':' + language.labelKey;
        QCOMPARE(labels,
                 (QStringList{"ru:language_ru", "en:language_en", "zh:language_zh", "fa:language_fa"}));
    }

    // The rows pick details that an edit or a conversion of the table easily loses: real line
    // breaks, curly quotes, a space at the end. The placeholder rows also show that t() returns
    // {n} and {code} unfilled; replacing them is left to the caller.
    void textsAreUsedExactly_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("en status") << "en"
                                   << "status_connecting"
                                   << "Connecting...";
        QTest::newRow("ru status") << "ru"
                                   << "status_disconnected" << u("Не подключено");
        QTest::newRow("en line break") << "en"
                                       << "diagnostics_empty"
                                       << u("The log is empty.\nTurn on “Diagnostic recording” and "
                                            "reproduce the problem.");
        QTest::newRow("ru line break") << "ru"
                                       << "account_devices_connected" << u("Подключено\nустройств");
        QTest::newRow("trailing space kept") << "en"
                                             << "login_consent_prefix"
                                             << "By continuing, you accept the ";
        QTest::newRow("ru placeholder") << "ru"
                                        << "diagnostics_core_left_minutes" << u("{n}мин");
        QTest::newRow("en placeholder") << "en"
                                        << "diagnostics_send_failed"
                                        << "Could not send ({code})";
        // The hyphen in this text is the no-break one, not the ASCII "-". They look alike in many
        // editors, but a retyped one fails the comparison.
        QTest::newRow("no-break hyphen")
            << "en"
            << "error_no_internet" << u("No internet connection. Check Wi‑Fi or mobile data and try again.");
        QTest::newRow("brand") << "fa"
                               << "app_name"
                               << "Tavrin";
    }
    void textsAreUsedExactly() {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, text);
        QCOMPARE(provider(language)->t(key), text);
    }

    // Two separate fallbacks: "de" has no texts, so "nav_home" comes out in Russian, while "x" is
    // in no column and comes back as it is. Codes are matched exactly, so "EN" is treated as
    // unknown and not as "en".
    void lookupFallsBackToRussianThenToTheKey_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("unknown language") << "de"
                                          << "nav_home" << u("Главная");
        QTest::newRow("empty language") << ""
                                        << "nav_home" << u("Главная");
        QTest::newRow("case matters") << "EN"
                                      << "nav_home" << u("Главная");
        QTest::newRow("unknown key") << "en"
                                     << "error_from_the_future"
                                     << "error_from_the_future";
        QTest::newRow("unknown key and language") << "de"
                                                  << "x"
                                                  << "x";
        QTest::newRow("empty key") << "zh"
                                   << ""
                                   << "";
        QTest::newRow("chinese") << "zh"
                                 << "nav_home" << u("首页");
    }
    void lookupFallsBackToRussianThenToTheKey() {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(QString, text);
        QCOMPARE(provider(language)->t(key), text);
    }

    void directionAndDigitsFollowTheLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("rtl");
        QTest::addColumn<QString>("digits");
        QTest::addColumn<QString>("serverName");
        QTest::newRow("ru") << "ru" << false << "105 -20" << u("Сервер 3");
        QTest::newRow("en") << "en" << false << "105 -20"
                            << "Server 3";
        QTest::newRow("zh") << "zh" << false << "105 -20" << u("服务器 3");
        // Persian swaps the digits, also inside the server name, but the minus sign stays the
        // ASCII one.
        QTest::newRow("fa") << "fa" << true << u("۱۰۵ -۲۰") << u("سرور ۳");
        // An unknown language takes Russian words, left-to-right direction and Latin digits.
        QTest::newRow("unknown") << "de" << false << "105 -20" << u("Сервер 3");
    }
    void directionAndDigitsFollowTheLanguage() {
        QFETCH(QString, language);
        QFETCH(bool, rtl);
        QFETCH(QString, digits);
        QFETCH(QString, serverName);
        const auto p = provider(language);
        QCOMPARE(p->isRtl(), rtl);
        QCOMPARE(p->textDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
        // Joins a positive and a negative number so that one column covers both: 105 and -20 give
        // "105 -20".
        QCOMPARE(p->localizedDigits(105) + u' ' + p->localizedDigits(-20), digits);
        QCOMPARE(p->localizedServerName(3), serverName);
    }

    // A label may be a plain city name or already a key. Names match whatever their case, outer
    // spaces or punctuation, so "HELSINKI!" finds the Persian text for Helsinki. What finds no
    // match comes back untouched, even the three spaces of the blank label.
    void locationsAreTranslatedWhenTheTableKnowsThem_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("label");
        QTest::addColumn<QString>("text");
        QTest::newRow("label with spaces") << "ru"
                                           << "  Amsterdam " << u("Амстердам");
        QTest::newRow("label in english") << "en"
                                          << "Amsterdam"
                                          << "Amsterdam";
        QTest::newRow("case and punctuation") << "fa"
                                              << "HELSINKI!" << u("هلسینکی");
        QTest::newRow("unknown city") << "ru"
                                      << "New York"
                                      << "New York";
        QTest::newRow("non-latin label") << "ru" << u("Москва") << u("Москва");
        QTest::newRow("blank label") << "ru"
                                     << "   "
                                     << "   ";
        QTest::newRow("servers key") << "ru"
                                     << "servers_reserve_desc" << u("WARP / резервный сервер");
        QTest::newRow("server key") << "en"
                                    << "server_location_finland"
                                    << "Finland";
        QTest::newRow("unknown key shows itself") << "en"
                                                  << "servers_moon"
                                                  << "servers_moon";
    }
    void locationsAreTranslatedWhenTheTableKnowsThem() {
        QFETCH(QString, language);
        QFETCH(QString, label);
        QFETCH(QString, text);
        QCOMPARE(provider(language)->localizedLocation(label), text);
    }

    void loadReadsTheStoredChoiceAndNotifies_data() {
        QTest::addColumn<QString>("stored"); // null: nothing stored
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("settings");
        QTest::newRow("nothing stored") << QString() << "ru" << u("Настройки");
        QTest::newRow("persian") << "fa"
                                 << "fa" << u("تنظیمات");
        // The code survives in language() although the texts fall back to Russian.
        QTest::newRow("not a supported code, kept as it is") << "de"
                                                             << "de" << u("Настройки");
    }
    void loadReadsTheStoredChoiceAndNotifies() {
        QFETCH(QString, stored);
        QFETCH(QString, language);
        QFETCH(QString, settings);
        // For the null row the key stays absent, which is a different state from an empty string
        // stored under it.
        if (!stored.isNull())
            _store->setString(LanguageProvider::kLanguageKey, stored);
        LanguageProvider p(*_store);
        // Constructing the provider does not read the store: even with "fa" stored it starts at
        // Russian until load() is called.
        QCOMPARE(p.language(), u"ru");
        QSignalSpy changed(&p, &LanguageProvider::languageChanged);
        p.load();
        // One signal is due even when nothing was stored and the language goes from "ru" to "ru",
        // so listeners may rely on it after load().
        QCOMPARE(changed.count(), 1);
        QCOMPARE(p.language(), language);
        QCOMPARE(p.t(QStringLiteral("nav_settings")), settings);
    }

    void setLanguageStoresNotifiesAndSurvivesARestart() {
        auto p = provider();
        QSignalSpy changed(p.get(), &LanguageProvider::languageChanged);
        QVERIFY(p->setLanguage(QStringLiteral("fa")));
        QCOMPARE(changed.count(), 1);
        QVERIFY(p->isRtl());
        QCOMPARE(p->t(QStringLiteral("nav_home")), u("خانه"));

        // A second store opened on the same file while the first is still alive, so the choice
        // must be on disk by the time setLanguage returns, not when the store is destroyed. "fa"
        // differs from the start language, so a load() that read nothing would show.
        PreferenceStore reread(storePath());
        LanguageProvider next(reread);
        next.load();
        QCOMPARE(next.language(), u"fa");
        QCOMPARE(next.textDirection(), Qt::RightToLeft);
    }

    // An unwritable store keeps its old value; the choice still holds for this run and is announced.
    void setLanguageWithAnUnwritableStoreStillSwitches() {
        // A plain file stands where the store's path needs a directory, so the write fails
        // whatever rights the test runs with.
        QFile blocker(_dir->filePath(QStringLiteral("blocker")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        PreferenceStore broken(blocker.fileName() + QStringLiteral("/") + PreferenceStore::kFileName);
        LanguageProvider p(broken);
        QSignalSpy changed(&p, &LanguageProvider::languageChanged);
        // Must come before the call that warns. It also acts as a check, since Qt Test fails the
        // test if the message never arrives.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^language choice not stored")));
        // False tells that the choice was not stored, not that the switch was refused: the signal
        // and the English text below still follow.
        QVERIFY(!p.setLanguage(QStringLiteral("en")));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(p.t(QStringLiteral("nav_home")), u"Home");
        // The store's value in memory must not run ahead of the file, so the failed write leaves
        // no key behind.
        QVERIFY(!broken.contains(LanguageProvider::kLanguageKey));
    }
};

// Runs the tests under a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class lives in a .cpp file.
QTEST_GUILESS_MAIN(TranslationsTest)
#include "test_translations.moc"
