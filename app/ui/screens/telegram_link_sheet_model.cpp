/*
 * Runs one showing of the sheet at a time. show() suspends its caller on an event; close(),
 * reached through a dismissal or a successful claim, stores the result and sets that event. In
 * between, the token and claim flows run detached and report through the flags the view reads.
 * Either flow can outlive its showing, or the model itself, so after every wait both check the
 * alive flag and the showing's serial before they touch a member.
 */
#include "ui/screens/telegram_link_sheet_model.h"

#include "base/async.h"
#include "config/build_config.h"
#include "models/message_keys.h"
#include "services/external_link_service.h"
#include "ui/screens/backend_override.h"
#include "ui/shell/guarded.h"

#include <QGuiApplication>

namespace tavrin {

void TelegramLinkSheetModel::setBackendForTests(std::optional<Backend> backend) {
    backendOverride<Backend>() = std::move(backend);
}

TelegramLinkSheetModel::TelegramLinkSheetModel(QObject* parent) : ScreenViewModel(parent) {
    // The override is copied here once, so changing it later leaves existing models as they are.
    if (const auto& given = backendOverride<Backend>())
        _backend = *given;
    if (!_backend.openBot)
        _backend.openBot = [](QString token) {
            const std::string_view bot = config::kChatBot;
            return ExternalLinkService::openTelegram(QString::fromUtf8(bot.data(), qsizetype(bot.size())),
                                                     std::move(token));
        };
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        QObject::connect(app, &QGuiApplication::applicationStateChanged, this,
                         [this](Qt::ApplicationState state) { onApplicationStateChanged(state); });
}

// The flag is cleared before the event is set: a show() that resumes then answers false without
// reading _result from the dying object.
TelegramLinkSheetModel::~TelegramLinkSheetModel() {
    *_alive = false;
    // A caller still waiting for the sheet learns that it is gone.
    if (_closed)
        _closed->set();
}

QCoro::Task<bool> TelegramLinkSheetModel::show() {
    if (_shown)
        co_return false;
    // This copy lives in the coroutine's frame, so it can still be read after the model is gone.
    const auto alive = _alive;
    _shown = true;
    _result = false;
    // Tells this showing from earlier ones: a flow begun in showing 1 that resumes during showing
    // 2 fails stillShown(1) and leaves the new flags alone.
    ++_serial;
    OneShotEvent closed;
    _closed = closed;
    emit changed();
    co_await closed.wait();
    co_return *alive&& _result;
}

void TelegramLinkSheetModel::close(bool result) {
    if (!_shown)
        return;
    _shown = false;
    _result = result;
    // What ran for this showing is dropped; the flags start clear at the next one.
    _opening = false;
    _claiming = false;
    _botOpened = false;
    emit changed();
    // Moved out of the member before it is set, so a caller that resumes and shows the sheet again
    // can store a new event.
    if (auto closed = std::exchange(_closed, std::nullopt))
        closed->set();
}

void TelegramLinkSheetModel::dismiss() {
    guarded("link sheet dismiss", [this] { close(false); });
}

void TelegramLinkSheetModel::openBot() {
    guarded("link sheet open bot",
            [this] { startDetached(openBotFlow(), QStringLiteral("link sheet open bot")); });
}

void TelegramLinkSheetModel::claim() {
    guarded("link sheet claim",
            [this] { startDetached(claimFlow(false), QStringLiteral("link sheet claim")); });
}

QCoro::Task<void> TelegramLinkSheetModel::openBotFlow() {
    if (!_shown || _opening)
        co_return;
    const auto alive = _alive;
    const int serial = _serial;
    _opening = true;
    emit changed();
    // Starts out as a failure, so having no engine ends in the same message as getting no token.
    BotLinkTokenResult link{message_keys::kTelegramLinkTokenFailed, std::nullopt};
    if (_engine)
        link = co_await _engine->requestBotLinkToken();
    if (!*alive || !stillShown(serial))
        co_return;
    if (!link.token || link.token->isEmpty()) {
        _opening = false;
        emit changed();
        if (_snackBar)
            _snackBar->show(t(link.errorKey.value_or(message_keys::kTelegramLinkTokenFailed)), true);
        co_return;
    }
    const bool opened = co_await _backend.openBot(*link.token);
    if (!*alive || !stillShown(serial))
        co_return;
    _opening = false;
    // Arms the silent claim on return to the foreground; a later attempt that opens nothing
    // disarms it again.
    _botOpened = opened;
    emit changed();
    if (!opened && _snackBar)
        _snackBar->show(t(QStringLiteral("telegram_link_open_failed")), true);
}

// silent only drops the "not yet" message; a successful claim closes the sheet either way.
QCoro::Task<void> TelegramLinkSheetModel::claimFlow(bool silent) {
    if (!_shown || _claiming)
        co_return;
    const auto alive = _alive;
    const int serial = _serial;
    _claiming = true;
    emit changed();
    bool claimed = false;
    if (_engine)
        claimed = co_await _engine->claimLinkedAccount();
    if (!*alive || !stillShown(serial))
        co_return;
    _claiming = false;
    emit changed();
    if (claimed) {
        close(true);
        co_return;
    }
    if (!silent && _snackBar)
        _snackBar->show(t(QStringLiteral("telegram_link_not_yet")), true);
}

void TelegramLinkSheetModel::onApplicationStateChanged(Qt::ApplicationState state) {
    guarded("link sheet resume", [&] {
        // Without _botOpened every switch back to the window would start a claim. It stays set
        // after an unsuccessful claim, so the next return tries again.
        if (state == Qt::ApplicationActive && _shown && _botOpened && !_claiming)
            startDetached(claimFlow(true), QStringLiteral("link sheet silent claim"));
    });
}

} // namespace tavrin
