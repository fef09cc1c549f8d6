#pragma once

#include "core/async/task.h"
#include "features/station/domain/station_load_result.h"

#include <functional>
#include <optional>
#include <utility>

namespace qavi {

class StationPlaybackCache;

// Holds a stop that must wait for the next track change, and carries out the steps of a stop
// through the parts it reaches: the player, the attribution log and the day's prefetch.
class StationStopPolicy {
public:
    struct Steps {
        // Pauses the now-playing controller.
        std::function<Task<>()> pausePlayer;
        // Forgets which station and block the plays were attributed to.
        std::function<void()> clearAttribution;
        // Cancels the station day's prefetch; completes when it stopped.
        std::function<Task<>()> cancelPrefetch;
    };

    // Borrows the cache, which outlives the policy. A step left empty does nothing.
    StationStopPolicy(StationPlaybackCache &cache, Steps steps) : m_cache(&cache), m_steps(std::move(steps)) {}

    void defer() { m_pending = StationStopReason::unpublished; }
    // The pending reason, which is cleared.
    std::optional<StationStopReason> takePending() { return std::exchange(m_pending, std::nullopt); }
    // When a station is switched, cleared or closed.
    void clearPending() { m_pending.reset(); }
    std::optional<StationStopReason> pending() const { return m_pending; }

    Task<> pausePlayer();
    void clearAttribution();
    // Waits for the prefetch to stop, then removes the stored chain whatever station it holds.
    Task<> cancelPrefetchAndClearPersistedChain();

private:
    StationPlaybackCache *m_cache;
    Steps m_steps;
    std::optional<StationStopReason> m_pending;
};

} // namespace qavi
