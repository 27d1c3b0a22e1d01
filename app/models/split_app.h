#pragma once

// The domestic applications whose per-app routing choice is seeded when the user picks a location.
// Nothing on this platform routes by these ids; they only fill the stored per-app state.

#include <QString>

#include <vector>

namespace tavrin {

struct SplitApp {
    QString id;
    bool operator==(const SplitApp&) const = default;
};

// The default list, in its fixed order.
const std::vector<SplitApp>& defaultSplitApps();

} // namespace tavrin
