#pragma once

// Waits for a task on the real event loop (for code that talks to real processes or sockets) and gives
// its value or rethrows its failure; a task that does not finish within limit fails the test.

#include "support/capture.h"

#include <QTest>

#include <chrono>
#include <stdexcept>

namespace tavrin::testing {

template <typename T>
auto resultOf(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto captured = capture(std::move(task));
    if (!QTest::qWaitFor([&] { return captured->done; }, int(limit.count())))
        throw std::runtime_error("task did not finish in time");
    if (captured->error)
        std::rethrow_exception(captured->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*captured->value);
}

// The same under the name the service tests use.
template <typename T>
auto awaitTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return resultOf(std::move(task), limit);
}

} // namespace tavrin::testing
