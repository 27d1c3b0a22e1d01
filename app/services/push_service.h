#pragma once

// The push-notification preference. No push message reaches the application on this platform, and
// nothing in the application writes the preference.

#include <QCoro/QCoroTask>

namespace tavrin {

class PushService {
public:
    static constexpr auto kEnabledKey = "push_enabled";

    // The stored preference; false when absent.
    static QCoro::Task<bool> isEnabled();
};

} // namespace tavrin
