#pragma once

// The account screen's rules: who is signed in (a guest, or a chat-bot account by its masked id), the
// account's device count, the news channel, the recovery phrase (re-issued only after the user
// confirms) and sign-out. The screen follows the engine's user and device count.

#include "base/one_shot_event.h"
#include "ui/screens/recovery_code_sheet_model.h"
#include "ui/screens/screen_view_model.h"
#include "ui/screens/telegram_link_sheet_model.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace tavrin {

class AccountViewModel : public tavrin::ScreenViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(bool guest READ guest NOTIFY changed)
    // The masked id, or "—" while nobody is signed in.
    Q_PROPERTY(QString maskedId READ maskedId NOTIFY changed)
    // The device count, "1" while unknown, "—" while nobody is signed in.
    Q_PROPERTY(QString devicesText READ devicesText NOTIFY changed)
    // The question whether to replace the existing phrase is up.
    Q_PROPERTY(bool reissueAsked READ reissueAsked NOTIFY changed)
    Q_PROPERTY(tavrin::RecoveryCodeSheetModel* recoverySheet READ recoverySheet WRITE setRecoverySheet NOTIFY
                   changed)
    Q_PROPERTY(tavrin::TelegramLinkSheetModel* linkSheet READ linkSheet WRITE setLinkSheet NOTIFY changed)

public:
    // Ids from here up are guest accounts; below, and ids that are no number, chat-bot accounts.
    static constexpr qint64 kFirstGuestId = 900'000'000'000;

    // What the screen reaches outside the engine; empty fields take the real ones.
    struct Backend {
        // Opens the provider's news channel: whether anything was opened.
        std::function<QCoro::Task<bool>()> openNewsChannel;
    };
    static void setBackendForTests(std::optional<Backend> backend);

    explicit AccountViewModel(QObject* parent = nullptr);
    ~AccountViewModel() override;

    static bool isGuestId(const QString& id);
    static QString maskedTelegramId(const QString& id);
    static QString connectedDevicesText(std::optional<int> count, const LanguageProvider* language);

    bool signedIn() const;
    bool guest() const;
    QString maskedId() const;
    QString devicesText() const;
    bool reissueAsked() const { return _reissueQuestion.has_value(); }
    RecoveryCodeSheetModel* recoverySheet() const { return _recoverySheet; }
    void setRecoverySheet(RecoveryCodeSheetModel* sheet);
    TelegramLinkSheetModel* linkSheet() const { return _linkSheet; }
    void setLinkSheet(TelegramLinkSheetModel* sheet);

    Q_INVOKABLE void openNewsChannel();
    Q_INVOKABLE void openRecoveryCode();
    // The re-issue question's answer; closing it counts as false.
    Q_INVOKABLE void answerReissue(bool reissue);
    Q_INVOKABLE void openTelegramLink();
    Q_INVOKABLE void logout();

    QCoro::Task<void> newsChannel();
    QCoro::Task<void> recoveryCode();

private:
    Backend _backend;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    QPointer<RecoveryCodeSheetModel> _recoverySheet;
    QPointer<TelegramLinkSheetModel> _linkSheet;
    bool _recoveryRunning = false;
    std::optional<OneShotEvent> _reissueQuestion;
    bool _reissueAnswer = false;
};

} // namespace tavrin
