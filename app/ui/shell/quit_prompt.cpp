/*
 * Lets several callers of ask() wait on one pending question. The first creates it; answer()
 * detaches it, fills in the outcome and wakes the waiters, whose own pointers keep it alive until
 * they have read it.
 */
#include "ui/shell/quit_prompt.h"

#include "base/one_shot_event.h"
#include "ui/shell/guarded.h"

namespace tavrin {

struct QuitPrompt::Pending {
    OneShotEvent answered;
    QuitPromptOutcome outcome;
};

void QuitPrompt::attachView(QObject* view) {
    guarded("quit prompt view", [&] { _view = view; });
}

QCoro::Task<QuitPromptOutcome> QuitPrompt::ask() {
    if (!hasView())
        co_return QuitPromptOutcome::fromDialog(true, false);
    if (!_pending) {
        _pending = std::make_shared<Pending>();
        setRemember(false);
        emit openChanged();
    }
    const std::shared_ptr<Pending> pending = _pending;
    co_await pending->answered.wait();
    co_return pending->outcome;
}

void QuitPrompt::setRemember(bool remember) {
    if (_remember == remember)
        return;
    _remember = remember;
    emit rememberChanged();
}

void QuitPrompt::answer(bool confirmed) {
    guarded("quit prompt answer", [&] {
        if (!_pending)
            return;
        // Detached first, so isOpen() is already false when openChanged goes out, and a
        // dismissed() from the closing dialog finds nothing to answer.
        const std::shared_ptr<Pending> pending = std::exchange(_pending, nullptr);
        pending->outcome = QuitPromptOutcome::fromDialog(confirmed, _remember);
        setRemember(false);
        emit openChanged();
        pending->answered.set();
    });
}

} // namespace tavrin
