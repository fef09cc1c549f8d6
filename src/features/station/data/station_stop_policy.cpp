/*
 * Runs the steps of a stop through optional callbacks; an empty one is skipped.
 */
#include "features/station/data/station_stop_policy.h"

#include "features/station/data/station_playback_cache.h"

namespace qavi {

Task<> StationStopPolicy::pausePlayer()
{
    if (!m_steps.pausePlayer)
        co_return;
    auto pause = m_steps.pausePlayer();
    co_await std::move(pause);
}

void StationStopPolicy::clearAttribution()
{
    if (m_steps.clearAttribution)
        m_steps.clearAttribution();
}

Task<> StationStopPolicy::cancelPrefetchAndClearPersistedChain()
{
    // Read before the wait, so that the code after it needs only the cache, which outlives this
    // policy.
    StationPlaybackCache *cache = m_cache;
    if (m_steps.cancelPrefetch) {
        auto cancel = m_steps.cancelPrefetch();
        co_await std::move(cancel);
    }
    auto clearing = cache->clear();
    co_await std::move(clearing);
}

} // namespace qavi
