/*
 * Answers the account page's questions from the bound engine's user at each call and runs its
 * actions as detached coroutines. The recovery phrase takes the longest path: recoveryCode() asks
 * the engine whether a phrase exists, if so suspends on an event until answerReissue() delivers
 * the user's choice, then hands over to the sheet. Because the object can be destroyed while a
 * coroutine is suspended, each one holds a copy of the shared _alive flag and tests it before
 * touching members again.
 */
#include "ui/screens/account_view_model.h"

#include "base/async.h"
#include "config/build_config.h"
#include "models/message_keys.h"
#include "services/external_link_service.h"
#include "ui/screens/backend_override.h"
#include "ui/shell/guarded.h"

namespace tavrin {

namespace {

const QString kNone = QStringLiteral("\u2014");

} // namespace

void AccountViewModel::setBackendForTests(std::optional<Backend> backend) {
    // Affects only view models constructed afterwards, since the constructor copies the slot;
    // passing nullopt restores the real backend for later ones.
    backendOverride<Backend>() = std::move(backend);
}

AccountViewModel::AccountViewModel(QObject* parent) : ScreenViewModel(parent) {
    if (const auto& given = backendOverride<Backend>())
        _backend = *given;
    // Checked per field, so an override that leaves this function empty still gets the real
    // channel opener.
    if (!_backend.openNewsChannel)
        _backend.openNewsChannel = [] {
            const std::string_view channel = config::kNewsChannel;
            return ExternalLinkService::openTelegram(
                QString::fromUtf8(channel.data(), qsizetype(channel.size())));
        };
}

// The flag must be cleared before the event is set: a recoveryCode() waiting on the question then
// wakes, finds false and ends without using the destroyed members.
AccountViewModel::~AccountViewModel() {
    *_alive = false;
    if (_reissueQuestion)
        _reissueQuestion->set();
}

bool AccountViewModel::isGuestId(const QString& id) {
    bool ok = false;
    // The whole trimmed text must parse as a number: "900000000000" is a guest, while
    // "899999999999" and "12ab" are not.
    const qint64 value = id.trimmed().toLongLong(&ok);
    return ok && value >= kFirstGuestId;
}

QString AccountViewModel::maskedTelegramId(const QString& id) {
    const QString trimmed = id.trimmed();
    // "123456789" is shown as "***6789".
    return QStringLiteral("***") + (trimmed.size() > 4 ? trimmed.right(4) : trimmed);
}

QString AccountViewModel::connectedDevicesText(std::optional<int> count, const LanguageProvider* language) {
    const int n = count.value_or(1);
    return language ? language->localizedDigits(n) : QString::number(n);
}

bool AccountViewModel::signedIn() const {
    return _engine && _engine->user().has_value();
}

bool AccountViewModel::guest() const {
    return signedIn() && isGuestId(_engine->user()->telegramId());
}

QString AccountViewModel::maskedId() const {
    return signedIn() ? maskedTelegramId(_engine->user()->telegramId()) : kNone;
}

QString AccountViewModel::devicesText() const {
    return signedIn() ? connectedDevicesText(_engine->deviceCount(), _language) : kNone;
}

void AccountViewModel::setRecoverySheet(RecoveryCodeSheetModel* sheet) {
    if (_recoverySheet == sheet)
        return;
    _recoverySheet = sheet;
    emit changed();
}

void AccountViewModel::setLinkSheet(TelegramLinkSheetModel* sheet) {
    if (_linkSheet == sheet)
        return;
    _linkSheet = sheet;
    emit changed();
}

void AccountViewModel::openNewsChannel() {
    guarded("account news channel",
            [this] { startDetached(newsChannel(), QStringLiteral("account news channel")); });
}

QCoro::Task<void> AccountViewModel::newsChannel() {
    // Copying the pointer keeps the flag readable after the view model is gone, when reading a
    // member would not be.
    const auto alive = _alive;
    const bool opened = co_await _backend.openNewsChannel();
    if (*alive && !opened && _snackBar)
        _snackBar->show(t(QStringLiteral("telegram_bot_open_failed")), true);
}

void AccountViewModel::openRecoveryCode() {
    guarded("account recovery code",
            [this] { startDetached(recoveryCode(), QStringLiteral("account recovery code")); });
}

QCoro::Task<void> AccountViewModel::recoveryCode() {
    // One run at a time: a second tap while the check, the question or the sheet is up does nothing.
    if (_recoveryRunning)
        co_return;
    _recoveryRunning = true;
    const auto alive = _alive;
    std::optional<bool> has;
    if (_engine)
        has = co_await _engine->hasRecoveryCode();
    if (!*alive)
        co_return;
    // Still empty when no engine is bound, so that case ends in the same error message as a check
    // that gave no answer.
    if (!has) {
        _recoveryRunning = false;
        if (_snackBar)
            _snackBar->show(t(message_keys::kRecoveryCodeError), true);
        co_return;
    }
    if (*has) {
        // The coroutine waits on its own local event, while the copy in the member is what
        // answerReissue() or the destructor sets. The member can therefore be emptied, which hides
        // the question, without ending the wait.
        OneShotEvent answered;
        _reissueQuestion = answered;
        _reissueAnswer = false;
        emit changed();
        co_await answered.wait();
        if (!*alive)
            co_return;
        if (!_reissueAnswer) {
            _recoveryRunning = false;
            co_return;
        }
    }
    // The sheet belongs to the page and may be absent; the run then ends quietly. _recoveryRunning
    // stays true until the sheet's task finishes, which keeps further taps out.
    QPointer<RecoveryCodeSheetModel> sheet(_recoverySheet);
    if (sheet)
        co_await sheet->issueAndShow();
    if (*alive)
        _recoveryRunning = false;
}

void AccountViewModel::answerReissue(bool reissue) {
    guarded("account reissue answer", [&] {
        // Taking the event out first means a second answer, such as a close following a button
        // press, finds nothing and cannot overwrite the first.
        auto question = std::exchange(_reissueQuestion, std::nullopt);
        if (!question)
            return;
        // Stored before the event is set, because the woken recoveryCode() reads it at once.
        _reissueAnswer = reissue;
        emit changed();
        question->set();
    });
}

void AccountViewModel::openTelegramLink() {
    guarded("account telegram link", [this] {
        QPointer<TelegramLinkSheetModel> sheet(_linkSheet);
        if (!sheet || sheet->shown())
            return;
        startDetached(sheet->show(), QStringLiteral("account telegram link"));
    });
}

void AccountViewModel::logout() {
    guarded("account logout", [this] {
        if (_engine)
            _engine->logout();
    });
}

} // namespace tavrin
