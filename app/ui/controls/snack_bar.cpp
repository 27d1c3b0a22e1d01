#include "ui/controls/snack_bar.h"

#include "ui/shell/guarded.h"

#include <QPointer>

namespace tavrin {

AppSnackBar::AppSnackBar(Scheduler& scheduler, QObject* parent) : QObject(parent), _scheduler(&scheduler) {}

AppSnackBar::~AppSnackBar() {
    cancelTimer();
}

void AppSnackBar::cancelTimer() {
    if (_timerArmed)
        _scheduler->cancel(_timer);
    _timerArmed = false;
}

void AppSnackBar::show(const QString& text, bool isError) {
    guarded("snack bar", [&] {
        cancelTimer();
        _shown = true;
        _text = text;
        _isError = isError;
        emit changed();
        QPointer<AppSnackBar> self(this);
        _timerArmed = true;
        _timer = _scheduler->singleShot(kDuration, [self] {
            if (!self)
                return;
            self->_timerArmed = false;
            self->dismiss();
        });
    });
}

void AppSnackBar::dismiss() {
    guarded("snack bar dismiss", [&] {
        cancelTimer();
        if (!_shown)
            return;
        _shown = false;
        emit changed();
    });
}

} // namespace tavrin
