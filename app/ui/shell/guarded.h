#pragma once

// The edge of every C++ entry that QML, a timer or a signal calls: an exception stops here as a crash
// record in the diagnostic log and never unwinds into the QML engine or the event loop, which are not
// built to be unwound through. The caller gets a default value and the application goes on.

#include <QString>

#include <exception>
#include <type_traits>
#include <utility>

namespace tavrin {

// Writes the crash record ("src=zone" label ": " the failure).
void recordEdgeFailure(const char* label, std::exception_ptr error);

template <typename Body> auto guarded(const char* label, Body&& body) -> std::invoke_result_t<Body> {
    using Result = std::invoke_result_t<Body>;
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        recordEdgeFailure(label, std::current_exception());
        if constexpr (!std::is_void_v<Result>)
            return Result{};
    }
}

} // namespace tavrin
