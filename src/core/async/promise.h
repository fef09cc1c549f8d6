#pragma once

// A one-shot result shared between one producer (Promise) and any number of awaiting
// coroutines (Future). The building block of the other async helpers.
//
// - Completing resumes every waiter synchronously, in the order they started waiting.
// - The first completion wins; later ones are ignored.
// - A Promise destroyed without completing ("broken") completes with OperationCancelled, so a
//   waiter is never left suspended forever when its producer goes away.

#include "core/async/errors.h"

#include <coroutine>
#include <exception>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qavi {

namespace detail {

// The stored value of a Promise<void>.
struct Unit {};

template<typename T>
using StoredValue = std::conditional_t<std::is_void_v<T>, Unit, T>;

template<typename T>
class SharedState {
public:
    bool isDone() const { return !std::holds_alternative<std::monostate>(m_result); }

    template<typename... Args>
    void setValue(Args &&...args)
    {
        if (isDone())
            return;
        m_result.template emplace<1>(std::forward<Args>(args)...);
        resumeWaiters();
    }

    void setException(std::exception_ptr error)
    {
        if (isDone())
            return;
        m_result.template emplace<2>(std::move(error));
        resumeWaiters();
    }

    void addWaiter(std::coroutine_handle<> waiter) { m_waiters.push_back(waiter); }

    // Copies the value out (several waiters may read it) or rethrows the failure.
    StoredValue<T> result() const
    {
        if (m_result.index() == 2)
            std::rethrow_exception(std::get<2>(m_result));
        return std::get<1>(m_result);
    }

private:
    void resumeWaiters()
    {
        auto waiters = std::exchange(m_waiters, {});
        for (auto waiter : waiters)
            waiter.resume();
    }

    // monostate: pending; then the value or the failure.
    std::variant<std::monostate, StoredValue<T>, std::exception_ptr> m_result;
    std::vector<std::coroutine_handle<>> m_waiters;
};

} // namespace detail

template<typename T>
class Future {
public:
    Future() = default;

    bool isValid() const { return m_state != nullptr; }
    bool isDone() const { return m_state && m_state->isDone(); }

    auto operator co_await() const noexcept
    {
        struct Awaiter {
            std::shared_ptr<detail::SharedState<T>> state;
            bool await_ready() const noexcept { return state->isDone(); }
            void await_suspend(std::coroutine_handle<> waiter) { state->addWaiter(waiter); }
            T await_resume() const
            {
                if constexpr (std::is_void_v<T>)
                    state->result();
                else
                    return state->result();
            }
        };
        return Awaiter{m_state};
    }

private:
    template<typename>
    friend class Promise;
    explicit Future(std::shared_ptr<detail::SharedState<T>> state) : m_state(std::move(state)) {}

    // Shared with the Promise and with every suspended awaiter, which keeps it alive until resumed.
    std::shared_ptr<detail::SharedState<T>> m_state;
};

template<typename T>
class Promise {
public:
    Promise() : m_state(std::make_shared<detail::SharedState<T>>()) {}
    Promise(Promise &&) noexcept = default;
    Promise &operator=(Promise &&other) noexcept
    {
        if (this != &other) {
            breakIfPending();
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    Promise(const Promise &) = delete;
    Promise &operator=(const Promise &) = delete;
    ~Promise() { breakIfPending(); }

    Future<T> future() const { return Future<T>(m_state); }
    bool isDone() const { return m_state && m_state->isDone(); }

    template<typename... Args>
    void setValue(Args &&...args)
    {
        if (m_state)
            m_state->setValue(std::forward<Args>(args)...);
    }

    void setException(std::exception_ptr error)
    {
        if (m_state)
            m_state->setException(std::move(error));
    }

    template<typename E>
    void setError(E error)
    {
        setException(std::make_exception_ptr(std::move(error)));
    }

private:
    void breakIfPending()
    {
        if (m_state && !m_state->isDone()) {
            // Keep the state alive while the waiters run.
            auto state = m_state;
            state->setException(std::make_exception_ptr(OperationCancelled("Operation abandoned")));
        }
    }

    std::shared_ptr<detail::SharedState<T>> m_state;
};

// A future that is already complete.
inline Future<void> completedFuture()
{
    Promise<void> promise;
    promise.setValue();
    return promise.future();
}

} // namespace qavi
