#pragma once

// The support chat's rules: the conversation as last shown (a failed or empty fetch never wipes it),
// its 5-second poll, sending with a little context about the client (a failed send puts the text back),
// closing after a confirmation, the seen marker for support's replies, and the Telegram link.

#include "base/clock.h"
#include "base/json.h"
#include "models/support_thread.h"
#include "ui/screens/screen_view_model.h"

#include <QAbstractListModel>
#include <QCoro/QCoroTask>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace tavrin {

// The bubbles of the conversation, in id order. Rows are appended when the new conversation continues
// the shown one, so the list keeps its place while a poll brings a reply.
class SupportMessageList : public QAbstractListModel {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the chat's view model")
    Q_PROPERTY(int count READ rowCount NOTIFY countChanged)

public:
    enum Role { IdRole = Qt::UserRole + 1, BodyRole, FromUserRole, TimeRole };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    const QList<SupportMessage>& messages() const { return _messages; }
    void replace(const QList<SupportMessage>& messages);

    // The bubble's time: the local time of createdAt as HH:mm.
    static QString timeText(const QDateTime& createdAt);

signals:
    void countChanged();

private:
    QList<SupportMessage> _messages;
};

class SupportChatViewModel : public tavrin::ScreenViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(tavrin::SupportMessageList* messages READ messages CONSTANT)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(bool loading READ isLoading NOTIFY changed)
    Q_PROPERTY(bool sending READ isSending NOTIFY changed)
    Q_PROPERTY(bool closing READ isClosing NOTIFY changed)
    // The title bar's close action: only while a conversation is open.
    Q_PROPERTY(bool closeShown READ closeShown NOTIFY changed)
    Q_PROPERTY(bool closedBannerShown READ closedBannerShown NOTIFY changed)
    Q_PROPERTY(bool emptyHintShown READ emptyHintShown NOTIFY changed)
    Q_PROPERTY(bool closeConfirmOpen READ closeConfirmOpen NOTIFY changed)
    // The composer's text; the field writes every edit back.
    Q_PROPERTY(QString input READ input WRITE setInput NOTIFY inputChanged)

public:
    static constexpr Millis kPollInterval{5000};

    // What the chat reaches outside itself; empty fields are the real services (its own support
    // service over a session-less API client, made on first use). Tests replace them.
    struct Backend {
        std::function<QCoro::Task<SupportThread>()> fetchThread;
        std::function<QCoro::Task<std::optional<std::int64_t>>(QString text, Json meta)> send;
        std::function<QCoro::Task<bool>()> close;
        std::function<QCoro::Task<void>(std::int64_t id)> markSeenOutId;
        std::function<QCoro::Task<bool>()> openTelegram;
        Scheduler* scheduler = nullptr;
    };
    // The backend of chats made from now on, over the real services where a field is empty.
    static void setBackendForTests(std::optional<Backend> backend);

    explicit SupportChatViewModel(QObject* parent = nullptr);
    ~SupportChatViewModel() override;

    SupportMessageList* messages() { return &_messages; }
    QString status() const { return _status; }
    bool isLoading() const { return _loading; }
    bool isSending() const { return _sending; }
    bool isClosing() const { return _closing; }
    bool closeShown() const { return _status == QLatin1String("open"); }
    bool closedBannerShown() const { return _status == QLatin1String("closed"); }
    bool emptyHintShown() const { return !_loading && _messages.rowCount() == 0; }
    bool closeConfirmOpen() const { return _closeConfirmOpen; }
    QString input() const { return _input; }
    void setInput(const QString& text);

    // The screen is shown: the first fetch, then the poll.
    Q_INVOKABLE void start();
    // The send button or the keyboard's send action.
    Q_INVOKABLE void send();
    // The close action asks first; the dialog's answer (dismissing it is no).
    Q_INVOKABLE void requestClose();
    Q_INVOKABLE void answerClose(bool yes);
    Q_INVOKABLE void openTelegram();

    QCoro::Task<void> refreshNow();
    QCoro::Task<void> sendNow();
    QCoro::Task<void> closeNow();

    // The context sent with every message.
    static Json meta(const QString& vpnState);

signals:
    // The number of shown messages changed: the list scrolls to its end after the next frame.
    void scrollToEndRequested();
    void inputChanged();

private:
    QString vpnState() const;

    Backend _backend;
    SupportMessageList _messages;
    QString _status = QStringLiteral("none");
    bool _loading = true;
    bool _sending = false;
    bool _closing = false;
    bool _closeConfirmOpen = false;
    bool _started = false;
    QString _input;
    Scheduler::TimerId _pollTimer = 0;
    // Fetches are numbered as they start; only an answer newer than the one applied is applied.
    std::uint64_t _fetchesStarted = 0;
    std::uint64_t _newestApplied = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tavrin
