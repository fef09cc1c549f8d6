/*
 * Forwards each call of the view to the shared cache manager, adding up two of its figures for the
 * protected bytes.
 */
#include "features/player/data/cache/cache_installation_view.h"

#include "features/player/data/cache/track_cache_manager.h"

namespace qavi {

bool TrackCacheRunwayPort::has(const QString &trackId) const
{
    return m_cache->has(trackId);
}

Task<> TrackCacheRunwayPort::touch(QString trackId)
{
    // The coroutine holds its own reference, so the cache stays alive during the wait even if the
    // port is destroyed.
    const auto cache = m_cache;
    co_await cache->touch(std::move(trackId));
}

std::optional<qint64> TrackCacheRunwayPort::entryBytes(const QString &trackId) const
{
    return m_cache->entryBytes(trackId);
}

qint64 TrackCacheRunwayPort::protectedBytes() const
{
    return m_cache->protectedBytes() + m_cache->retainedBytes();
}

qint64 TrackCacheRunwayPort::totalBytes() const
{
    return m_cache->totalBytes();
}

qint64 TrackCacheRunwayPort::maxBytes() const
{
    return m_cache->maxBytes();
}

} // namespace qavi
