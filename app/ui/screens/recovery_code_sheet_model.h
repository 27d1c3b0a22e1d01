#pragma once

// The recovery-code sheet's rules: a new phrase issued by the engine and shown once, grouped for
// reading, copied to the clipboard on request, and a way on to the chat-bot link sheet. The phrase
// lives only here while the sheet is shown; it is never logged or stored.

#include "base/one_shot_event.h"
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

class RecoveryCodeSheetModel : public tavrin::ScreenViewModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString phrase READ phrase NOTIFY changed)
    Q_PROPERTY(tavrin::TelegramLinkSheetModel* linkSheet READ linkSheet WRITE setLinkSheet NOTIFY changed)

public:
    // What the sheet reaches outside itself and the engine; an empty field takes the system clipboard,
    // with the copy kept out of clipboard history and cloud sync.
    struct Backend {
        std::function<void(const QString&)> writeClipboard;
    };
    static void setBackendForTests(std::optional<Backend> backend);

    explicit RecoveryCodeSheetModel(QObject* parent = nullptr);
    ~RecoveryCodeSheetModel() override;

    bool shown() const { return _shown; }
    // The phrase as shown and copied; empty while the sheet is closed.
    QString phrase() const { return _phrase; }
    TelegramLinkSheetModel* linkSheet() const { return _linkSheet; }
    void setLinkSheet(TelegramLinkSheetModel* sheet);

    // The shown form: the normalised words, or digits alone in groups of four.
    static QString formatted(const QString& phrase);

    // Has a phrase issued and shows it until the sheet closes: true when one was shown and closed.
    // Without a phrase the error snack bar says so. A call while one runs answers false at once.
    QCoro::Task<bool> issueAndShow();

    Q_INVOKABLE void copy();
    // "Saved": closes the sheet.
    Q_INVOKABLE void close();
    // Closes the sheet and opens the chat-bot link sheet.
    Q_INVOKABLE void openLinkSheet();

private:
    QCoro::Task<void> showLinkSheet();

    Backend _backend;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
    QPointer<TelegramLinkSheetModel> _linkSheet;
    bool _busy = false;
    bool _shown = false;
    QString _phrase;
    std::optional<OneShotEvent> _closed;
};

} // namespace tavrin
