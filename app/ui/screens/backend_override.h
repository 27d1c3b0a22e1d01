#pragma once

// The view models' one test seam for what they reach outside the engine (platform and service calls):
// a process-wide slot per Backend type that every view model made from then on reads in its
// constructor. QML makes most view models, so a test cannot reach one before it starts its work;
// the engine itself is scripted through the ShellEngine the view model binds.

#include <optional>

namespace tavrin {

template <typename Backend> std::optional<Backend>& backendOverride() {
    static std::optional<Backend> backend;
    return backend;
}

} // namespace tavrin
