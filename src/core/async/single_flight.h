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
        if (!m_current || m_current->isDone())
            m_current.emplace(start());
        // A local copy: this object may be gone when the run ends.
        const auto current = *m_current;
        co_return co_await current;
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
        auto it = m_running.find(key);
        if (it == m_running.end())
            it = m_running.emplace(key, SharedTask<T>(start())).first;
        const auto current = it->second;
        co_return co_await current;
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
