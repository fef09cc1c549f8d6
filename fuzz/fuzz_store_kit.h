#pragma once

// The stand-ins that the targets over the cache folder and the key vault share: a secure store in
// memory, a clock that never moves, and a way to run a task to its end.

#include "core/async/clock.h"
#include "core/storage/secure_store.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QHash>

#include <exception>
#include <optional>
#include <type_traits>

namespace qavi::fuzz {

class MemoryStore final : public SecureStore {
public:
    Task<std::optional<QString>> read(QString key) override
    {
        const auto it = items.constFind(key);
        co_return it == items.cend() ? std::nullopt : std::optional<QString>(*it);
    }
    Task<> write(QString key, QString value) override
    {
        items.insert(key, value);
        co_return;
    }
    Task<> remove(QString key) override
    {
        items.remove(key);
        co_return;
    }
    QHash<QString, QString> items;
};

class FixedClock final : public Clock {
public:
    UtcTime utcNow() const override { return UtcTime(std::chrono::microseconds(1'700'000'000'000'000)); }
    MonotonicTime monotonicNow() const override { return MonotonicTime(); }
};

// Runs a task to its end on a local event loop and returns its value or rethrows its failure.
// (QCoro::waitFor of the installed version returns only on success: a failing task would leave the
// loop running until the replay's time-out instead of showing the error.)
template<typename T>
T finish(Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<T>, std::optional<bool>, std::optional<T>> result;
    auto runner = [](Task<T> work, QEventLoop &loop, bool &done, std::exception_ptr &error,
                     decltype(result) &result) -> Task<> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(work);
                result.emplace(true);
            } else {
                result.emplace(co_await std::move(work));
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    }(std::move(task), loop, done, error, result);
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace qavi::fuzz
