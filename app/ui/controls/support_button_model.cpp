#include "ui/controls/support_button_model.h"

#include "base/async.h"
#include "ui/shell/guarded.h"

#include <QGuiApplication>

namespace tavrin {

SupportButtonModel::SupportButtonModel(UnreadCheck unreadCheck, Scheduler& scheduler, QObject* parent)
    : QObject(parent), _check(std::move(unreadCheck)), _scheduler(&scheduler) {
    _timer = _scheduler->periodic(kPollInterval, [this] { check(); });
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(app, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive)
                check();
        });
    }
    check();
}

SupportButtonModel::~SupportButtonModel() {
    *_alive = false;
    _scheduler->cancel(_timer);
}

void SupportButtonModel::check() {
    guarded("support unread check", [this] {
        if (_checking || !_check)
            return;
        _checking = true;
        startDetached(runCheck(), QStringLiteral("support unread check"));
    });
}

QCoro::Task<void> SupportButtonModel::runCheck() {
    const std::shared_ptr<bool> alive = _alive;
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): read after a throw the analyzer does not follow
    bool unread = _hasUnread;
    try {
        unread = co_await _check();
    } catch (...) {
        // A failed check says nothing new.
    }
    if (!*alive)
        co_return;
    _checking = false;
    if (unread != _hasUnread) {
        _hasUnread = unread;
        emit hasUnreadChanged();
    }
}

} // namespace tavrin
