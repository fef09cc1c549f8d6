#pragma once

#include "core/async/promise.h"
#include "core/async/settle_promise.h"
#include "core/async/scheduler.h"

#include <memory>

namespace qavi {

// Awaits `task`, or throws TimeoutError once `timeout` has passed on `scheduler`. On time-out the
// task goes on in the background (its result is dropped) and `onTimeout` is cancelled, so work
// that watches that token can stop.
template<typename T>
Task<T> withTimeout(Task<T> task, Duration timeout, Scheduler &scheduler, CancellationToken onTimeout = {})
{
    // Held by the runner below and by the timer callback; whichever is first completes it.
    auto promise = std::make_shared<Promise<T>>();
    const auto result = promise->future();
    settleFrom(std::move(task), promise);
    const auto timer = scheduler.singleShot(timeout, [promise, onTimeout] {
        if (promise->isDone())
            return;
        promise->setError(TimeoutError());
        onTimeout.cancel();
    });
    promise.reset();
    co_return co_await result;
}

} // namespace qavi
