#pragma once

#include "core/async/shared_task.h"

#include <map>
#include <optional>

namespace qavi {

// At most one run in flight: a call while one runs joins it instead of starting another.
template<typename T = void>
class SingleFlight {
public:
    // `start` is a callable returning Task<T>; it is called only when nothing is in flight.
    template<typename Start>
    Task<T> run(Start start)
    {
        // A local copy: this object may be gone when the run ends.
        std::optional<SharedTask<T>> current;
        if (m_current && !m_current->isDone()) {
            current = *m_current;
        } else {
            // The run is stored before it starts, so that a call made from inside it joins it.
            SharedTask<T>::startStored(std::move(start), [&](SharedTask<T> run) {
                current = run;
                m_current = std::move(run);
            });
        }
        const auto running = *current;
        co_return co_await running;
    }

    bool isRunning() const { return m_current && !m_current->isDone(); }

private:
    std::optional<SharedTask<T>> m_current;
};

// SingleFlight per key: one run in flight for each key.
template<typename Key, typename T = void>
class KeyedSingleFlight {
public:
    // The key by value: the run is a coroutine, and a reference would outlive a temporary key.
    template<typename Start>
    Task<T> run(Key key, Start start)
    {
        std::erase_if(m_running, [](const auto &entry) { return entry.second.isDone(); });
        std::optional<SharedTask<T>> current;
        if (const auto it = m_running.find(key); it != m_running.end()) {
            current = it->second;
        } else {
            // The run takes the key before it starts: a call for the same key made from inside it,
            // before its first suspension, joins it rather than starting a second run beside it.
            SharedTask<T>::startStored(std::move(start), [&](SharedTask<T> run) {
                current = run;
                m_running.emplace(key, std::move(run));
            });
        }
        const auto running = *current;
        co_return co_await running;
    }

    bool isRunning(const Key &key) const
    {
        const auto it = m_running.find(key);
        return it != m_running.end() && !it->second.isDone();
    }

private:
    std::map<Key, SharedTask<T>> m_running;
};

} // namespace qavi
