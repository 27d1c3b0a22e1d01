/*
 * Shows one issued phrase at a time and keeps issueAndShow() waiting until the sheet is closed.
 * _busy turns away a second call for the whole wait, while _shown and _phrase cover just the time
 * the sheet is open. The wait ends through _closed, set by close() or by the destructor; _alive
 * tells the two apart.
 */
#include "ui/screens/recovery_code_sheet_model.h"

#include "base/async.h"
#include "models/message_keys.h"
#include "platform/private_clipboard.h"
#include "services/auth_service.h"
#include "ui/screens/backend_override.h"
#include "ui/shell/guarded.h"

namespace tavrin {

void RecoveryCodeSheetModel::setBackendForTests(std::optional<Backend> backend) {
    backendOverride<Backend>() = std::move(backend);
}

RecoveryCodeSheetModel::RecoveryCodeSheetModel(QObject* parent) : ScreenViewModel(parent) {
    if (const auto& given = backendOverride<Backend>())
        _backend = *given;
    // Kept out of Windows' clipboard history and cloud sync: the phrase is the account's key.
    if (!_backend.writeClipboard)
        _backend.writeClipboard = copyPrivateText;
}

RecoveryCodeSheetModel::~RecoveryCodeSheetModel() {
    *_alive = false;
    // Wakes an issueAndShow() that still waits; _alive is already false, so it returns without
    // touching members.
    if (_closed)
        _closed->set();
}

void RecoveryCodeSheetModel::setLinkSheet(TelegramLinkSheetModel* sheet) {
    if (_linkSheet == sheet)
        return;
    _linkSheet = sheet;
    emit changed();
}

QString RecoveryCodeSheetModel::formatted(const QString& phrase) {
    const QString normal = AuthService::normalizePhrase(phrase);
    if (normal.contains(QLatin1Char(' ')))
        return normal;
    QString digits;
    for (QChar c : normal)
        if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            digits += c;
    QString grouped;
    // A normal form of "1234567890" becomes "1234 5678 90"; the last group may be shorter than
    // four.
    for (qsizetype i = 0; i < digits.size(); i += 4) {
        if (!grouped.isEmpty())
            grouped += QLatin1Char(' ');
        grouped += digits.mid(i, 4);
    }
    return grouped;
}

QCoro::Task<bool> RecoveryCodeSheetModel::issueAndShow() {
    if (_busy)
        co_return false;
    _busy = true;
    const auto alive = _alive;
    std::optional<QString> issued;
    if (_engine)
        issued = co_await _engine->issueRecoveryCode();
    if (!*alive)
        co_return false;
    if (!issued || issued->trimmed().isEmpty()) {
        _busy = false;
        if (_snackBar)
            _snackBar->show(t(message_keys::kRecoveryCodeError), true);
        co_return false;
    }
    _phrase = formatted(*issued);
    _shown = true;
    OneShotEvent closed;
    // In place before the emit, so a handler that closes the sheet at once finds the event to set.
    _closed = closed;
    emit changed();
    co_await closed.wait();
    if (!*alive)
        co_return false;
    _busy = false;
    co_return true;
}

void RecoveryCodeSheetModel::copy() {
    guarded("recovery sheet copy", [this] {
        if (!_shown)
            return;
        _backend.writeClipboard(_phrase);
        // Checked again, so the note is left out if the sheet closed during the write.
        if (_shown && _snackBar)
            _snackBar->show(t(QStringLiteral("recovery_code_copied")));
    });
}

void RecoveryCodeSheetModel::close() {
    guarded("recovery sheet close", [this] {
        if (!_shown)
            return;
        _shown = false;
        _phrase.clear();
        emit changed();
        // Set last, after the phrase is cleared, since it can resume issueAndShow() and its
        // caller; the exchange empties _closed first, so that code finds no old event.
        if (auto closed = std::exchange(_closed, std::nullopt))
            closed->set();
    });
}

void RecoveryCodeSheetModel::openLinkSheet() {
    guarded("recovery sheet link", [this] {
        if (!_shown)
            return;
        // Closing first lets the waiting issueAndShow() end with true, so going on to the link
        // sheet counts as having seen the phrase.
        close();
        startDetached(showLinkSheet(), QStringLiteral("recovery sheet link"));
    });
}

QCoro::Task<void> RecoveryCodeSheetModel::showLinkSheet() {
    QPointer<TelegramLinkSheetModel> sheet(_linkSheet);
    if (sheet)
        co_await sheet->show();
}

} // namespace tavrin
