#pragma once

// Runs a task without waiting and keeps what it yields, so a test can drive time and then look.

#include <QCoro/QCoroTask>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

namespace tavrin::testing {

template <typename T> struct Captured {
    using Value = std::conditional_t<std::is_void_v<T>, bool, T>;
    std::optional<Value> value;
    std::exception_ptr error;
    bool done = false;
};

template <typename T> std::shared_ptr<Captured<T>> capture(QCoro::Task<T> task) {
    auto out = std::make_shared<Captured<T>>();
    auto runner = [](QCoro::Task<T> inner, std::shared_ptr<Captured<T>> sink) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                sink->value = true;
            } else {
                sink->value.emplace(co_await std::move(inner));
            }
        } catch (...) {
            sink->error = std::current_exception();
        }
        sink->done = true;
    }(std::move(task), out);
    (void)runner;
    return out;
}

} // namespace tavrin::testing
