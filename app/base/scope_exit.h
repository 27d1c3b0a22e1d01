#pragma once

// Runs an action when the scope ends, on every way out (a return, a co_return, an exception, or the
// destruction of a suspended coroutine).

#include <utility>

namespace tavrin {

template <typename F> class ScopeExit {
public:
    explicit ScopeExit(F action) : _action(std::move(action)) {}
    ~ScopeExit() { _action(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F _action;
};

} // namespace tavrin
