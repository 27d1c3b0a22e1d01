/*
 * Cleans what is typed into the code field and runs one sign-in at a time, by code or anonymously.
 * edit() filters the text into _code, which login() later trims and sends to the engine. Both
 * sign-ins raise _busy before they wait and, once answered, end in finish(), which lowers it and
 * then either goes to the home route or shows the engine's error. firstFrameShown() does its work
 * once and may open the consent dialog, which acceptConsent() closes.
 */
#include "ui/screens/login_view_model.h"

#include "base/async.h"
#include "models/message_keys.h"
#include "ui/controls/snack_bar.h"
#include "ui/language_provider.h"
#include "ui/shell/app_router.h"
#include "ui/shell/guarded.h"
#include "ui/shell/shell_engine.h"

#include <QDebug>

#include <exception>

namespace tavrin {

namespace {

bool isAllowed(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == ' ' || u == '-';
}

} // namespace

LoginViewModel::LoginViewModel(PreferenceStore& store, QObject* parent)
    : ScreenViewModel(parent), _store(&store) {}

QString LoginViewModel::filterCharacters(const QString& text) {
    QString kept;
    kept.reserve(text.size());
    for (QChar c : text) {
        if (!isAllowed(c))
            continue;
        // Looks at the kept text, not the input, so spaces parted by a dropped character also
        // merge: "a ! b" becomes "a b".
        if (c == QLatin1Char(' ') && kept.endsWith(QLatin1Char(' ')))
            continue;
        kept.append(c);
    }
    return kept;
}

QString LoginViewModel::filterEdit(const QString& previous, const QString& incoming) {
    const QString filtered = filterCharacters(incoming);
    if (filtered.size() <= kMaxLength)
        return filtered;
    // Typing or pasting into a full field adds nothing; an edit that replaced some of it (a paste
    // over a selection) is cut to the limit like any longer paste.
    return previous.size() >= kMaxLength && isInsertion(previous, incoming) ? previous
                                                                            : filtered.left(kMaxLength);
}

bool LoginViewModel::isInsertion(const QString& previous, const QString& incoming) {
    // A shorter text cannot be an insertion, and past this check every index of previous is valid
    // in incoming too, which the loops below rely on.
    if (incoming.size() < previous.size())
        return false;
    qsizetype head = 0;
    while (head < previous.size() && previous[head] == incoming[head])
        ++head;
    qsizetype tail = 0;
    // The bound keeps the tail from counting characters the head has matched: "aa" to "aaa" gives
    // head 2 and tail 0. "abcd" to "abXcd" gives 2 + 2 = 4, an insertion; "abcd" to "aXYd" gives 1
    // + 1, a replacement.
    while (tail < previous.size() - head &&
           previous[previous.size() - 1 - tail] == incoming[incoming.size() - 1 - tail])
        ++tail;
    return head + tail == previous.size();
}

bool LoginViewModel::busy() const {
    return _busy || (_engine && _engine->isLoading());
}

QString LoginViewModel::edit(const QString& incoming) {
    const QString shown = filterEdit(_code, incoming);
    if (shown == _code)
        return shown;
    _code = shown;
    const QString trimmed = _code.trimmed();
    // Compared trimmed, as login() sends it, so a space added at the end does not forget the code.
    if (_remembered && trimmed != *_remembered)
        _remembered.reset();
    _longEntry = trimmed.size() > kCodeLookLength;
    emit changed();
    return shown;
}

void LoginViewModel::enterCodeMode() {
    if (_codeMode || busy())
        return;
    _codeMode = true;
    emit changed();
}

void LoginViewModel::submit() {
    guarded("sign-in", [this] { startDetached(login(), QStringLiteral("sign-in")); });
}

void LoginViewModel::signInAnonymously() {
    guarded("anonymous sign-in",
            [this] { startDetached(loginAnonymously(), QStringLiteral("anonymous sign-in")); });
}

QCoro::Task<void> LoginViewModel::login() {
    const QString code = _code.trimmed();
    if (code.isEmpty() || _busy || !_engine)
        co_return;
    // A failed attempt forgets its code, so this catches a code that has already signed in and was
    // not edited since; it is refused without asking the engine.
    if (_remembered == code) {
        showError(message_keys::kErrorInvalidOrExpiredCode);
        co_return;
    }
    _busy = true;
    _remembered = code;
    emit changed();
    QPointer<LoginViewModel> self(this);
    const bool success = co_await _engine->login(code);
    // The view model may be destroyed during the wait; no member may be touched then.
    if (!self)
        co_return;
    if (!success)
        _remembered.reset();
    finish(success);
}

QCoro::Task<void> LoginViewModel::loginAnonymously() {
    if (_busy || !_engine)
        co_return;
    _busy = true;
    emit changed();
    QPointer<LoginViewModel> self(this);
    const bool success = co_await _engine->loginAnonymously();
    if (!self)
        co_return;
    finish(success);
}

void LoginViewModel::finish(bool success) {
    _busy = false;
    emit changed();
    if (success) {
        if (_router)
            _router->pushAndRemoveAll(QLatin1String(AppRouter::kHome));
        return;
    }
    // The key is taken before the engine's error is cleared below; an empty one falls back to the
    // general sign-in error.
    const QString key = _engine ? _engine->messageKeyText() : QString();
    showError(key.isEmpty() ? QStringLiteral("login_error") : key);
    if (_engine)
        _engine->clearError();
}

void LoginViewModel::showError(const QString& key) {
    showSnack(t(key), true);
}

void LoginViewModel::firstFrameShown() {
    if (_firstFrameDone)
        return;
    _firstFrameDone = true;
    if (_engine) {
        if (const std::optional<QString> reason = _engine->consumeSessionEndedReason())
            showError(*reason);
    }
    if (_store->getBool(QLatin1String(kConsentKey)).value_or(false))
        return;
    _consentAsked = true;
    _consentOpen = true;
    emit changed();
}

void LoginViewModel::acceptConsent() {
    if (!_consentOpen)
        return;
    _consentOpen = false;
    emit changed();
    try {
        _store->setBool(QLatin1String(kConsentKey), true);
    } catch (const std::exception& error) {
        // Asked again on the next start; the dialog has done its part for this run.
        qWarning().noquote() << "sign-in: could not store the privacy consent -" << error.what();
    }
}

} // namespace tavrin
