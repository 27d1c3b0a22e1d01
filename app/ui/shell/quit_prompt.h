#pragma once

// The question the exit hook asks when the window is closed with a tunnel up: whether to disconnect
// and quit, with a "do not ask again" box that counts only together with quitting. QML's dialog shows
// `open` and answers through answer() or dismissed().

#include "runtime/windows_exit_hook.h"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <QCoro/QCoroTask>

#include <memory>

namespace tavrin {

class QuitPrompt : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("owned by the application object")
    Q_PROPERTY(bool open READ isOpen NOTIFY openChanged)
    Q_PROPERTY(bool remember READ remember WRITE setRemember NOTIFY rememberChanged)

public:
    using QObject::QObject;

    // The dialog that shows the question; without one, ask() answers at once as a confirmation
    // without remembering, so a close still ends the application.
    Q_INVOKABLE void attachView(QObject* view);
    bool hasView() const { return !_view.isNull(); }

    // Shows the question and yields its answer; a second ask while one is open shares its answer.
    QCoro::Task<QuitPromptOutcome> ask();

    bool isOpen() const { return _pending != nullptr; }
    bool remember() const { return _remember; }
    void setRemember(bool remember);
    Q_INVOKABLE void toggleRemember() { setRemember(!_remember); }

    // The stay (false) and confirm (true) buttons, and Escape (false).
    Q_INVOKABLE void answer(bool confirmed);
    // The dialog closed without an answer: not confirmed.
    Q_INVOKABLE void dismissed() { answer(false); }

signals:
    void openChanged();
    void rememberChanged();

private:
    struct Pending;
    QPointer<QObject> _view;
    std::shared_ptr<Pending> _pending;
    bool _remember = false;
};

} // namespace tavrin
