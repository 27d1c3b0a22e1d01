#pragma once

// The provider's one current announcement.

#include "base/json.h"

#include <QString>

#include <cstdint>
#include <optional>

namespace tavrin {

struct Announcement {
    std::int64_t id = 0;
    QString title;
    QString body;
    std::optional<QString> url;

    // Absent unless id is a JSON integer (3.0 is not) and title or body holds text. Raises TypeError for
    // a title, body or url that is not a string.
    static std::optional<Announcement> fromJson(const Json& json);

    bool operator==(const Announcement&) const = default;
};

} // namespace tavrin
