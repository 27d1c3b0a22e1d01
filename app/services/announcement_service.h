#pragma once

// The provider's one current announcement and the user's dismissal of it. Nothing here fails to its
// caller: a failure is no announcement.

#include "base/clock.h"
#include "models/announcement.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <cstdint>
#include <optional>

namespace tavrin {

// A shared integer whose changes ask the announcement overlay to load again.
class RefreshSignal : public QObject {
    Q_OBJECT
    Q_PROPERTY(int value READ value WRITE setValue NOTIFY valueChanged)
public:
    int value() const { return _value; }
    void setValue(int value) {
        if (value == _value)
            return;
        _value = value;
        emit valueChanged(value);
    }
signals:
    void valueChanged(int value);

private:
    int _value = 0;
};

class AnnouncementService {
public:
    static constexpr auto kDismissedIdKey = "announcement_dismissed_id";
    static constexpr Millis kFetchLimit{8000};

    // GET of the API origin's announcement path with a plain client (no session), at most 8 seconds.
    static QCoro::Task<std::optional<Announcement>> fetch(Scheduler& scheduler = systemScheduler());
    static QCoro::Task<bool> isDismissed(std::int64_t id);
    static QCoro::Task<void> markDismissed(std::int64_t id);
    static RefreshSignal& refreshSignal();
};

} // namespace tavrin
