#pragma once

#include "core/async/promise.h"
#include "core/async/task.h"

namespace qavi {

// One run, many awaiters: the wrapped task runs once and every co_await of a copy gets a copy of
// its result (or its failure). Copies share the run.
template<typename T = void>
class SharedTask {
public:
    SharedTask() = default;
    explicit SharedTask(Task<T> task)
    {
        Promise<T> promise;
        m_future = promise.future();
        drive(std::move(task), std::move(promise));
    }

    bool isValid() const { return m_future.isValid(); }
    bool isDone() const { return m_future.isDone(); }
    auto operator co_await() const noexcept { return m_future.operator co_await(); }

private:
    static Task<> drive(Task<T> task, Promise<T> promise)
    {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task;
                promise.setValue();
            } else {
                promise.setValue(co_await task);
            }
        } catch (...) {
            promise.setException(std::current_exception());
        }
    }

    Future<T> m_future;
};

} // namespace qavi
