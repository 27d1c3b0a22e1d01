#pragma once

// Where the runtime's pieces write their key=value lines: the runtime session log of the backend. A
// piece built without one stays silent.

#include <QString>

#include <functional>

namespace tavrin {

using RuntimeLogLine = std::function<void(const QString& text)>;

} // namespace tavrin
