#pragma once

// Runs a task on the real event loop until it ends (or limitMs passes) and returns what it left.

#include "support/capture.h"

#include <QTest>

namespace tavrin::testing {

template <typename T> auto runUntilDone(QCoro::Task<T> task, int limitMs = 30000) {
    auto captured = capture(std::move(task));
    (void)QTest::qWaitFor([&] { return captured->done; }, limitMs);
    return captured;
}

// The exception of type E that a finished task raised; absent when it ended otherwise.
template <typename E, typename Captured> std::optional<E> failureOf(const Captured& captured) {
    if (!captured->done || !captured->error)
        return std::nullopt;
    try {
        std::rethrow_exception(captured->error);
    } catch (const E& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace tavrin::testing
