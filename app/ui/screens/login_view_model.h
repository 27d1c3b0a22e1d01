#pragma once

// The sign-in screen's rules: the code/phrase field's filter and look, the code and anonymous
// sign-ins with their busy state and errors, the remembered-code rule, and what the first frame
// shows (the session-ended reason once, then the privacy consent until it is accepted).

#include "services/preference_store.h"
#include "ui/screens/screen_view_model.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace tavrin {

class LoginViewModel : public tavrin::ScreenViewModel {
    Q_OBJECT
    QML_ELEMENT
    // The field's text as the filters left it.
    Q_PROPERTY(QString code READ code NOTIFY changed)
    Q_PROPERTY(bool codeMode READ codeMode NOTIFY changed)
    // This screen's own request or any engine request runs.
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    // The trimmed text is longer than a code: the field shows the smaller phrase look.
    Q_PROPERTY(bool longEntry READ longEntry NOTIFY changed)
    Q_PROPERTY(bool consentOpen READ consentOpen NOTIFY changed)

public:
    static constexpr int kMaxLength = 32;
    static constexpr int kCodeLookLength = 8;
    static constexpr auto kConsentKey = "privacy_consent_accepted";

    explicit LoginViewModel(QObject* parent = nullptr)
        : LoginViewModel(PreferenceStore::instance(), parent) {}
    explicit LoginViewModel(PreferenceStore& store, QObject* parent = nullptr);

    // Keeps ASCII letters, digits, spaces and hyphens, with each run of white space as one space.
    static QString filterCharacters(const QString& text);
    // The field's text after an edit from previous to incoming: the character filter, then the
    // length limit (a full field takes no more; a longer paste is cut).
    static QString filterEdit(const QString& previous, const QString& incoming);
    // Whether incoming is previous with text added at one place, none of it replaced.
    static bool isInsertion(const QString& previous, const QString& incoming);

    QString code() const { return _code; }
    bool codeMode() const { return _codeMode; }
    bool busy() const;
    bool longEntry() const { return _longEntry; }
    bool consentOpen() const { return _consentOpen; }

    // The field's edit; returns the text the field must show (equal to incoming when it passes).
    Q_INVOKABLE QString edit(const QString& incoming);
    Q_INVOKABLE void enterCodeMode();
    // The sign-in button or Enter; the anonymous button.
    Q_INVOKABLE void submit();
    Q_INVOKABLE void signInAnonymously();
    // After the first frame: the session-ended reason, then the consent question.
    Q_INVOKABLE void firstFrameShown();
    Q_INVOKABLE void acceptConsent();

    QCoro::Task<void> login();
    QCoro::Task<void> loginAnonymously();

private:
    void finish(bool success);
    void showError(const QString& key);

    PreferenceStore* _store;
    QString _code;
    std::optional<QString> _remembered;
    bool _busy = false;
    bool _codeMode = false;
    bool _longEntry = false;
    bool _consentOpen = false;
    bool _consentAsked = false;
    bool _firstFrameDone = false;
};

} // namespace tavrin
