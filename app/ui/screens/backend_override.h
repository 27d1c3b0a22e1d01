#pragma once

// Where a screen's tests put the backend that the screen's view models made from then on take in
// place of the real services: one slot per Backend type.

#include <optional>

namespace tavrin {

template <typename Backend> std::optional<Backend>& backendOverride() {
    static std::optional<Backend> backend;
    return backend;
}

} // namespace tavrin
