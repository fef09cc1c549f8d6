#pragma once

#include "core/async/promise.h"
#include "core/async/task.h"

#include <memory>

namespace qavi {

// Runs `work` to its end and completes `target` with its value or failure, unless something else
// completed it first (a time-out, a cancellation): the racing awaits all share this runner.
template<typename T>
void settleFrom(Task<T> work, std::shared_ptr<Promise<T>> target)
{
    [](Task<T> task, std::shared_ptr<Promise<T>> promise) -> Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                promise->setValue();
            } else {
                promise->setValue(co_await task);
            }
        } catch (...) {
            promise->setException(std::current_exception());
        }
    }(std::move(work), std::move(target));
}

} // namespace qavi
