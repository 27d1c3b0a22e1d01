#pragma once

#include "base/json.h"

#include <QString>

namespace tavrin::testing {

// A JSON value as text for QCOMPARE: a string's own text, anything else in its JSON form.
inline QString text(const Json& value) {
    return value.is_string() ? json::toQString(value.get<std::string>()) : json::toQString(value.dump());
}

} // namespace tavrin::testing
