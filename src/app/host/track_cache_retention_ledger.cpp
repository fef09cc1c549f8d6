/*
 * Passes both ledger calls straight to the shared track cache and keeps no list of owners itself,
 * so the cache's answer is the one truth.
 */
#include "app/host/track_cache_retention_ledger.h"

#include "features/player/data/cache/track_cache_manager.h"

namespace qavi {

TrackCacheRetentionLedger::TrackCacheRetentionLedger(std::shared_ptr<TrackCacheManager> cache)
    : m_cache(std::move(cache))
{
}

QStringList TrackCacheRetentionLedger::retentionOwners() const
{
    return m_cache->retentionOwners();
}

Task<> TrackCacheRetentionLedger::releaseRetention(QString owner)
{
    Task<> releasing = m_cache->releaseRetention(std::move(owner));
    co_await std::move(releasing);
}

} // namespace qavi
