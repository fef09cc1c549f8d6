#pragma once

#include "core/async/promise.h"
#include "core/async/task.h"

#include <type_traits>
#include <utility>

namespace qavi {

// Runs operations strictly one after another: each starts after the previous one has ended,
// whether it succeeded or failed. A failure reaches only the caller of the failed operation.
class SerialChain {
public:
    SerialChain() : m_tail(completedFuture()) {}
    SerialChain(const SerialChain &) = delete;
    SerialChain &operator=(const SerialChain &) = delete;

    // `operation` is a callable returning Task<R>; it is started once every earlier operation ended.
    template<typename Operation>
    auto run(Operation operation) -> std::invoke_result_t<Operation>
    {
        Promise<void> mine;
        auto previous = std::exchange(m_tail, mine.future());
        return runAfter(std::move(previous), std::move(mine), std::move(operation));
    }

    // Completes once every operation queued so far has ended.
    Task<> whenIdle() const
    {
        const auto tail = m_tail;
        co_await tail;
    }

    bool isIdle() const { return m_tail.isDone(); }

private:
    template<typename Operation>
    static auto runAfter(Future<void> previous, Promise<void> mine, Operation operation)
        -> std::invoke_result_t<Operation>
    {
        // Ends this link whatever happens below, letting the next operation start.
        struct Release {
            Promise<void> &promise;
            ~Release() { promise.setValue(); }
        } release{mine};
        try {
            co_await previous;
        } catch (...) {
            // An earlier link never fails on purpose; an abandoned one only means "go ahead".
        }
        co_return co_await operation();
    }

    Future<void> m_tail;
};

} // namespace qavi
