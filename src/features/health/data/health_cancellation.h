#pragma once

// Cancellation of one health run, and the bookkeeping that lets the coordinator wait (within
// bounds) for the work that the probes started to wind down after the run was abandoned.

#include "core/async/promise.h"
#include "core/async/settle_promise.h"
#include "core/async/task.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

namespace qavi {

// An operation abandoned because its run was cancelled. Distinct from TimeoutError.
class HealthOperationCancelled : public std::runtime_error {
public:
    HealthOperationCancelled() : std::runtime_error("HealthOperationCancelled") {}
};

class HealthCancellationToken {
    struct State;

public:
    using Handler = std::function<Task<>()>;

    class Registration {
    public:
        Registration() = default;
        void dispose();

    private:
        friend class HealthCancellationToken;
        Registration(std::weak_ptr<State> state, std::uint64_t id) : m_state(std::move(state)), m_id(id) {}
        std::weak_ptr<State> m_state;
        std::uint64_t m_id = 0;
    };

    HealthCancellationToken();

    bool isCancelled() const;
    Future<void> whenCancelled() const;
    // Completes the signal and runs every handler once, in registration order.
    void cancel() const;
    // On a cancelled token the handler runs at once and the registration does nothing.
    Registration registerCancellationHandler(Handler handler) const;

    // The same operation, counted as running until it ends (value or failure).
    template<typename T>
    Task<T> track(Task<T> operation) const
    {
        return trackIn(m_state, false, std::move(operation));
    }
    template<typename T>
    Task<T> trackProbe(Task<T> operation) const
    {
        return trackIn(m_state, true, std::move(operation));
    }

    // cancel(), then wait until no tracked operation and no handler run is left.
    Task<> drain() const;
    // Waits until no tracked probe run is left.
    Task<> drainProbes() const;

    bool hasRunningOperations() const;

private:
    struct Marker {
        std::shared_ptr<State> state;
        int set;
        std::uint64_t id;
        ~Marker();
    };
    static std::unique_ptr<Marker> addMarker(const std::shared_ptr<State> &state, int set);

    template<typename T>
    static Task<T> trackIn(std::shared_ptr<State> state, bool probe, Task<T> operation)
    {
        const auto marker = addMarker(state, probe ? 1 : 0);
        co_return co_await operation;
    }
    static Task<> waitEmpty(std::shared_ptr<State> state, int set);

    std::shared_ptr<State> m_state;
};

// Completes with the operation's outcome, or fails with HealthOperationCancelled as soon as the
// token is cancelled, whichever is first. The operation itself goes on.
template<typename T>
Task<T> raceHealthCancellation(Task<T> operation, HealthCancellationToken token)
{
    auto promise = std::make_shared<Promise<T>>();
    const auto result = promise->future();
    settleFrom(std::move(operation), promise);
    auto registration = token.registerCancellationHandler([weak = std::weak_ptr<Promise<T>>(promise)]() -> Task<> {
        if (const auto target = weak.lock())
            target->setError(HealthOperationCancelled());
        co_return;
    });
    promise.reset();
    struct Dispose {
        HealthCancellationToken::Registration &registration;
        ~Dispose() { registration.dispose(); }
    } dispose{registration};
    co_return co_await result;
}

} // namespace qavi
