/*
 * Races a task against a cancellation token through one shared promise, and the awaiting caller
 * resumes with whichever settles it first.
 */
#pragma once

#include "core/async/cancellation.h"
#include "core/async/promise.h"
#include "core/async/task.h"
#include "features/player/data/downloads/audio_fetch_errors.h"

#include <memory>

namespace qavi {

namespace detail {
template<typename T>
Task<> driveInto(Task<T> work, std::shared_ptr<Promise<T>> result)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await work;
            result->setValue();
        } else {
            result->setValue(co_await work);
        }
    } catch (...) {
        result->setException(std::current_exception());
    }
}
} // namespace detail

template<typename T>
Task<T> racedAgainst(Task<T> work, CancellationToken abort)
{
    if (abort.isCancelled())
        throw AudioFetchAborted();
    auto result = std::make_shared<Promise<T>>();
    auto registration = abort.onCancel([result] { result->setError(AudioFetchAborted()); });
    // The driver is not awaited: after an abort it goes on by itself, holding `result` through its
    // own shared pointer, until `work` ends.
    detail::driveInto(std::move(work), result);
    const auto future = result->future();
    co_return co_await future;
}

} // namespace qavi
