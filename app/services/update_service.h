#pragma once

// The update check. No update channel exists for this platform, so the check never finds one.

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

namespace tavrin {

struct UpdateInfo {
    bool updateAvailable = false;
    QString version;
    QString downloadUrl;
};

class UpdateService {
public:
    static QCoro::Task<std::optional<UpdateInfo>> autoCheckIfDue() { co_return std::nullopt; }
};

} // namespace tavrin
