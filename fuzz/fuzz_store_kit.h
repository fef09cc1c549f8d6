#pragma once

// The stand-ins that the targets over the cache folder and the key vault share: a secure store in
// memory, a clock that never moves, and a way to run a task to its end.

#include "core/async/clock.h"
#include "core/storage/secure_store.h"

#include <QCoroTask>
#include <QHash>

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

template<typename T>
T finish(Task<T> task)
{
    return QCoro::waitFor(task);
}

} // namespace qavi::fuzz
