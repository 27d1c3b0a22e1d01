/*
 * Runs the support conversation: a periodic poll fetches the thread, and sending or closing is
 * followed by a fetch of its own, all of them ending in refreshNow(). That method drops outdated
 * answers, keeps known message times and hands the result to the list model, which appends rows
 * where it can. Each coroutine copies the _alive flag before its first wait and checks it before
 * touching members again, since the chat may be destroyed meanwhile. The service calls go through
 * _backend, whose empty fields the constructor fills with the real ones.
 */
#include "ui/screens/support_chat_view_model.h"

#include "base/async.h"
#include "config/build_config.h"
#include "models/vpn_status.h"
#include "services/api_client.h"
#include "services/external_link_service.h"
#include "services/support_service.h"
#include "ui/screens/backend_override.h"
#include "ui/shell/guarded.h"

namespace tavrin {

namespace {

// The chat's own support service. Each call holds it until the call ends, so a chat closed while a
// request runs leaves no request behind on a destroyed client.
struct OwnSupport {
    // Declared before service, which is built on it; members are destroyed in reverse, so the
    // client outlives the service.
    ApiClient api;
    SupportService service{api};
};

// Taken by value on purpose: the coroutine frame then owns a share of the client until the request
// ends, even after the chat has let go of its own. sendWith() and closeWith() do the same.
QCoro::Task<SupportThread> fetchWith(std::shared_ptr<OwnSupport> own) {
    co_return co_await own->service.fetchThread();
}

QCoro::Task<std::optional<std::int64_t>> sendWith(std::shared_ptr<OwnSupport> own, QString text, Json meta) {
    co_return co_await own->service.send(std::move(text), std::move(meta));
}

QCoro::Task<bool> closeWith(std::shared_ptr<OwnSupport> own) {
    co_return co_await own->service.close();
}

// Made on the chat's first call.
class LazySupport {
public:
    std::shared_ptr<OwnSupport> get() {
        if (!_own)
            _own = std::make_shared<OwnSupport>();
        return _own;
    }

private:
    std::shared_ptr<OwnSupport> _own;
};

// A message without a readable time gets the time of the fetch that read it; keeping the time first
// shown for the same message keeps the bubble's time still and the list in place.
void keepFirstTimes(QList<SupportMessage>& next, const QList<SupportMessage>& shown) {
    // The pointers refer into shown, so that list must not change while the map is in use.
    QHash<std::int64_t, const SupportMessage*> byId;
    for (const SupportMessage& m : shown)
        byId.insert(m.id, &m);
    for (SupportMessage& m : next) {
        const SupportMessage* before = byId.value(m.id);
        // The body must match too: message 7 first shown at 10:00 keeps 10:00 when it is fetched
        // again at 10:05 unchanged, but takes the new time if its text differs.
        if (before && before->body == m.body)
            m.createdAt = before->createdAt;
    }
}

// True when next begins with all the shown messages in the same order, so the new ones can be
// appended. An empty shown list counts as such a beginning.
bool continues(const QList<SupportMessage>& shown, const QList<SupportMessage>& next) {
    if (next.size() < shown.size())
        return false;
    for (qsizetype i = 0; i < shown.size(); ++i)
        if (!(shown[i] == next[i]))
            return false;
    return true;
}

} // namespace

int SupportMessageList::rowCount(const QModelIndex& parent) const {
    // A flat list: rows have no children, so a valid parent gets 0.
    return parent.isValid() ? 0 : int(_messages.size());
}

QVariant SupportMessageList::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() < 0 || index.row() >= _messages.size())
        return {};
    const SupportMessage& m = _messages.at(index.row());
    switch (role) {
    case IdRole:
        return QVariant::fromValue(qint64(m.id));
    case BodyRole:
        return m.body;
    case FromUserRole:
        // Any direction other than "out" counts as the user's.
        return m.direction != QLatin1String("out");
    case TimeRole:
        return timeText(m.createdAt);
    default:
        return {};
    }
}

QHash<int, QByteArray> SupportMessageList::roleNames() const {
    return {{IdRole, "messageId"}, {BodyRole, "body"}, {FromUserRole, "fromUser"}, {TimeRole, "time"}};
}

void SupportMessageList::replace(const QList<SupportMessage>& messages) {
    if (messages == _messages)
        return;
    const int before = int(_messages.size());
    if (continues(_messages, messages)) {
        // Equal lists have already returned, so at least one row is new and the range is valid: 3
        // shown and 5 fetched insert rows 3 to 4.
        beginInsertRows(QModelIndex(), before, int(messages.size()) - 1);
        _messages = messages;
        endInsertRows();
    } else {
        // An edited, removed or reordered message can't be told as an append, so the views rebuild
        // all rows.
        beginResetModel();
        _messages = messages;
        endResetModel();
    }
    if (int(_messages.size()) != before)
        emit countChanged();
}

QString SupportMessageList::timeText(const QDateTime& createdAt) {
    return createdAt.toLocalTime().toString(QStringLiteral("HH:mm"));
}

void SupportChatViewModel::setBackendForTests(std::optional<Backend> backend) {
    backendOverride<Backend>() = std::move(backend);
}

SupportChatViewModel::SupportChatViewModel(QObject* parent) : ScreenViewModel(parent) {
    if (const auto& given = backendOverride<Backend>())
        _backend = *given;
    // One holder is shared by the three default calls below, so they use a single client, and none
    // is made if a given backend replaces all three.
    auto support = std::make_shared<LazySupport>();
    if (!_backend.fetchThread)
        _backend.fetchThread = [support] { return fetchWith(support->get()); };
    if (!_backend.send)
        _backend.send = [support](QString text, Json meta) {
            return sendWith(support->get(), std::move(text), std::move(meta));
        };
    if (!_backend.close)
        _backend.close = [support] { return closeWith(support->get()); };
    if (!_backend.markSeenOutId)
        _backend.markSeenOutId = [](std::int64_t id) { return SupportService::markSeenOutId(id); };
    if (!_backend.openTelegram)
        _backend.openTelegram = [] {
            return ExternalLinkService::openTelegram(
                QString::fromUtf8(config::kSupportName.data(), qsizetype(config::kSupportName.size())));
        };
    if (!_backend.scheduler)
        _backend.scheduler = &systemScheduler();
}

// Coroutines still waiting hold their own copy of the flag and stop when they see false. The timer
// is cancelled because its callback captures this.
SupportChatViewModel::~SupportChatViewModel() {
    *_alive = false;
    if (_pollTimer)
        _backend.scheduler->cancel(_pollTimer);
}

void SupportChatViewModel::setInput(const QString& text) {
    if (_input == text)
        return;
    _input = text;
    emit inputChanged();
}

QString SupportChatViewModel::vpnState() const {
    return _engine ? _engine->stateName() : vpnStateName(VpnState::disconnected);
}

Json SupportChatViewModel::meta(const QString& vpnState) {
    return Json{{"app_version", json::toStd(api_version::appVersion())},
                {"platform", json::toStd(api_version::kPlatform)},
                {"vpn_state", json::toStd(vpnState)}};
}

void SupportChatViewModel::start() {
    guarded("support chat start", [this] {
        // A second start would add another poll timer, so it is ignored.
        if (_started)
            return;
        _started = true;
        _pollTimer = _backend.scheduler->periodic(
            kPollInterval, [this] { startDetached(refreshNow(), QStringLiteral("support chat poll")); });
        // The first fetch runs at once instead of waiting a whole poll interval.
        startDetached(refreshNow(), QStringLiteral("support chat poll"));
    });
}

QCoro::Task<void> SupportChatViewModel::refreshNow() {
    const std::shared_ptr<bool> alive = _alive;
    const auto markSeen = _backend.markSeenOutId;
    // Numbers the fetches by start. If fetch 2 is applied before fetch 1 answers, _newestApplied
    // is 2 and answer 1 is dropped.
    const std::uint64_t ticket = ++_fetchesStarted;
    SupportThread thread;
    try {
        thread = co_await _backend.fetchThread();
    } catch (...) {
        // Fetch failures are silent: the empty thread keeps what is shown.
    }
    // Polls overlap (the timer, a send's refresh): an answer to a fetch older than the one already
    // applied would bring back an older conversation, for example without the message just sent.
    if (!*alive || ticket < _newestApplied)
        co_return;
    _newestApplied = ticket;
    keepFirstTimes(thread.messages, _messages.messages());
    // An empty thread with any status other than "none" is a real answer and does clear the list.
    const bool emptyAnswer = thread.messages.isEmpty() && thread.status == QLatin1String("none");
    if (emptyAnswer && _messages.rowCount() > 0) {
        // A failed or empty fetch keeps the conversation on screen.
        if (_loading) {
            _loading = false;
            emit changed();
        }
        co_return;
    }
    const int before = _messages.rowCount();
    _messages.replace(thread.messages);
    _status = thread.status;
    _loading = false;
    emit changed();
    if (const std::int64_t newest = thread.newestOutId(); newest > 0)
        startDetached(markSeen(newest), QStringLiteral("support seen marker"));
    // Scrolls only when the number of messages changed, so a poll without news leaves the reader's
    // position alone.
    if (_messages.rowCount() != before)
        emit scrollToEndRequested();
}

void SupportChatViewModel::send() {
    guarded("support chat send", [this] { startDetached(sendNow(), QStringLiteral("support chat send")); });
}

QCoro::Task<void> SupportChatViewModel::sendNow() {
    const QString text = _input.trimmed();
    // One send at a time: the flag is set before the wait, so a second tap meanwhile returns here
    // with the input untouched.
    if (text.isEmpty() || _sending)
        co_return;
    const std::shared_ptr<bool> alive = _alive;
    _sending = true;
    emit changed();
    // Cleared before the request, so the next message can be typed while this one is on its way.
    setInput(QString());
    std::optional<std::int64_t> id;
    try {
        id = co_await _backend.send(text, meta(vpnState()));
    } catch (...) {
        // A send that fails in any way is a send without a message id: the text comes back.
    }
    if (!*alive)
        co_return;
    _sending = false;
    emit changed();
    if (!id) {
        // The text comes back; anything typed meanwhile stays after it.
        setInput(_input.isEmpty() ? text : text + QLatin1Char('\n') + _input);
        if (_snackBar)
            _snackBar->show(t(QStringLiteral("support_send_failed")), true);
        co_return;
    }
    // Shown at once; the fetch below then brings the sent message and the service's own status.
    _status = QStringLiteral("open");
    emit changed();
    co_await refreshNow();
}

void SupportChatViewModel::requestClose() {
    if (_closeConfirmOpen || _closing)
        return;
    _closeConfirmOpen = true;
    emit changed();
}

void SupportChatViewModel::answerClose(bool yes) {
    guarded("support chat close", [&] {
        if (!_closeConfirmOpen)
            return;
        // Cleared before acting, so a second answer to the same question does nothing.
        _closeConfirmOpen = false;
        emit changed();
        if (yes)
            startDetached(closeNow(), QStringLiteral("support chat close"));
    });
}

QCoro::Task<void> SupportChatViewModel::closeNow() {
    if (_closing)
        co_return;
    const std::shared_ptr<bool> alive = _alive;
    _closing = true;
    emit changed();
    bool closed = false;
    try {
        closed = co_await _backend.close();
    } catch (...) {
        // Reported below like any other failed close.
    }
    if (!*alive)
        co_return;
    // Reset before the result is looked at, so a failed close can be requested again.
    _closing = false;
    emit changed();
    if (!closed) {
        if (_snackBar)
            _snackBar->show(t(QStringLiteral("support_close_failed")), true);
        co_return;
    }
    _status = QStringLiteral("closed");
    emit changed();
    co_await refreshNow();
}

void SupportChatViewModel::openTelegram() {
    guarded("support chat telegram",
            [this] { startDetached(_backend.openTelegram(), QStringLiteral("support chat telegram")); });
}

} // namespace tavrin
