#pragma once

// One device of the account, as the account screens list it.

#include "base/json.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tavrin {

struct Device {
    QString deviceId;
    QString name;
    QString platform;
    std::optional<QDateTime> lastSeenAt;
    bool isCurrent = false;

    // Absent when the object names no device id. Texts are the values' text forms, trimmed; a last-seen
    // time that does not parse is absent.
    static std::optional<Device> fromJson(const Json& json);

    bool operator==(const Device&) const = default;
};

} // namespace tavrin
