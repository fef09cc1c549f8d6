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
        drive([task = std::move(task)]() mutable { return std::move(task); }, std::move(promise));
    }

    // Starts `start()` (a callable returning Task<T>) as a shared run, and hands the run to `store`
    // before calling `start`. A task runs eagerly up to its first suspension, and what it reaches
    // there may ask for this very run (a single flight asked again from inside its own start): it
    // must find the run under way, not start a second one.
    template<typename Start, typename Store>
    static void startStored(Start start, Store &&store)
    {
        Promise<T> promise;
        SharedTask shared;
        shared.m_future = promise.future();
        std::forward<Store>(store)(std::move(shared));
        drive(std::move(start), std::move(promise));
    }

    bool isValid() const { return m_future.isValid(); }
    bool isDone() const { return m_future.isDone(); }
    auto operator co_await() const noexcept { return m_future.operator co_await(); }

private:
    // The callable lives in this frame until the run ends; a throw from the call itself is the
    // run's failure.
    template<typename Start>
    static Task<> drive(Start start, Promise<T> promise)
    {
        try {
            auto task = start();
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
