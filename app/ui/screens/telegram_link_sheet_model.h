#pragma once

// The chat-bot link sheet's rules: a one-time link token from the engine opens the chat bot with it as
// the start parameter; the link is then claimed on a press, or silently when the application comes back
// to the foreground after the bot was opened. The sheet's result is whether a claim succeeded.

#include "base/one_shot_event.h"
#include "engine/account_errors.h"
#include "ui/screens/screen_view_model.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <optional>

namespace tavrin {

class TelegramLinkSheetModel : public tavrin::ScreenViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool opening READ opening NOTIFY changed)
    Q_PROPERTY(bool claiming READ claiming NOTIFY changed)
    Q_PROPERTY(bool botOpened READ botOpened NOTIFY changed)

public:
    // What the sheet reaches outside itself and the engine; an empty field takes the link service.
    struct Backend {
        // Opens the chat bot with the token as start parameter: whether anything was opened.
        std::function<QCoro::Task<bool>(QString token)> openBot;
    };
    static void setBackendForTests(std::optional<Backend> backend);

    explicit TelegramLinkSheetModel(QObject* parent = nullptr);
    ~TelegramLinkSheetModel() override;

    bool shown() const { return _shown; }
    bool opening() const { return _opening; }
    bool claiming() const { return _claiming; }
    bool botOpened() const { return _botOpened; }

    // Shows the sheet and waits until it closes: true after a successful claim, false when dismissed.
    // A second call while it is shown answers false at once.
    QCoro::Task<bool> show();

    Q_INVOKABLE void openBot();
    Q_INVOKABLE void claim();
    // Closed by the user (a tap outside, Escape): the result is false.
    Q_INVOKABLE void dismiss();

    QCoro::Task<void> openBotFlow();
    QCoro::Task<void> claimFlow(bool silent);
    // The application's lifecycle: a return to the foreground after the bot was opened claims silently.
    void onApplicationStateChanged(Qt::ApplicationState state);

private:
    void close(bool result);
    // Whether the showing that began as serial is still on screen.
    bool stillShown(int serial) const { return _shown && serial == _serial; }

    Backend _backend;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    bool _shown = false;
    bool _opening = false;
    bool _claiming = false;
    bool _botOpened = false;
    bool _result = false;
    int _serial = 0;
    std::optional<OneShotEvent> _closed;
};

} // namespace tavrin
