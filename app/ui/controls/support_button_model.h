#pragma once

// The support button's unread mark: checked when the button appears, every 45 seconds, when the
// application comes back to the foreground and after the chat closes. Checks never overlap and
// never report errors (a failed check keeps the mark as it was).

#include "base/clock.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>

namespace tavrin {

class SupportButtonModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by TavrinApp.mountSupportButton")
    Q_PROPERTY(bool hasUnread READ hasUnread NOTIFY hasUnreadChanged)

public:
    static constexpr Millis kPollInterval{45000};
    using UnreadCheck = std::function<QCoro::Task<bool>()>;

    SupportButtonModel(UnreadCheck unreadCheck, Scheduler& scheduler, QObject* parent);
    ~SupportButtonModel() override;

    bool hasUnread() const { return _hasUnread; }
    bool checking() const { return _checking; }
    Q_INVOKABLE void check();

signals:
    void hasUnreadChanged();

private:
    QCoro::Task<void> runCheck();

    UnreadCheck _check;
    Scheduler* _scheduler;
    Scheduler::TimerId _timer = 0;
    bool _hasUnread = false;
    bool _checking = false;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

} // namespace tavrin
